// What marks the boundary between two messages, and the test by which a file is
// accepted as a mailbox before anything is written.
#pragma once

#include <cstddef>

#include "convert/chunk_reader.h"

// True when the chunk's first three bytes are 0x2D ('-'), 0xFE, 0xFE. What follows
// them is not examined.
inline bool is_separator_line(const unsigned char* chunk, std::size_t length) {
  return length >= 3 && chunk[0] == 0x2D && chunk[1] == 0xFE && chunk[2] == 0xFE;
}

// Reads the first chunk of a freshly opened source: the source is a mailbox when
// that chunk exists and is a separator line. The chunk is consumed.
bool is_valid_source(InputFile& source);
