// What marks the boundary between two messages, and the test by which a file is
// accepted as a mailbox before anything is written.
#pragma once

#include <cstddef>

#include "convert/chunk_reader.h"

// The bytes a separator line starts with: 0x2D ('-'), 0xFE, 0xFE.
inline constexpr unsigned char kSeparatorMarker[] = {0x2D, 0xFE, 0xFE};
inline constexpr std::size_t kSeparatorMarkerLength = sizeof kSeparatorMarker;

// True when the chunk starts with the separator marker. What follows it is not
// examined.
inline bool is_separator_line(const unsigned char* chunk, std::size_t length) {
  return length >= kSeparatorMarkerLength && chunk[0] == kSeparatorMarker[0] && chunk[1] == kSeparatorMarker[1] &&
         chunk[2] == kSeparatorMarker[2];
}

// Reads the first chunk of a freshly opened source: the source is a mailbox when
// that chunk exists and is a separator line. The chunk is consumed.
bool is_valid_source(InputFile& source);
