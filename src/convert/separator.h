// What marks the boundary between two messages, the bounded line read, and the
// test by which a file is accepted as a mailbox before anything is written.
#pragma once

#include <cstddef>

#include "io/source_feed.h"

// The bytes a separator line starts with: 0x2D ('-'), 0xFE, 0xFE.
inline constexpr unsigned char kSeparatorMarker[] = {0x2D, 0xFE, 0xFE};
inline constexpr std::size_t kSeparatorMarkerLength = sizeof kSeparatorMarker;

// True when the chunk starts with the separator marker. What follows it is not
// examined.
inline bool is_separator_line(const unsigned char* chunk, std::size_t length) {
  return length >= kSeparatorMarkerLength && chunk[0] == kSeparatorMarker[0] && chunk[1] == kSeparatorMarker[1] &&
         chunk[2] == kSeparatorMarker[2];
}

// A chunk holds at most 509 bytes: the mailbox format reads its lines with a
// limit of 510 bytes that counts a terminating NUL. Only the validity test
// reads chunks; the conversion judges separators and line ends per line, not
// per chunk, so where the chunks end does not change the output.
inline constexpr std::size_t kChunkReadLimit = 510;
inline constexpr std::size_t kMaxChunkLength = kChunkReadLimit - 1;

// The bounded read: takes the next chunk from source, at most 509 bytes and
// ending after the first line feed, and points chunk at its bytes, which stay
// valid until the source is read again. Returns the chunk's length: 0 at the
// end of the input or after a read error. NUL bytes are ordinary bytes and are
// counted. It never waits for more than a chunk needs, so a complete line from
// a pipe is not held back.
std::size_t read_chunk(SourceFeed& source, const unsigned char*& chunk);

// Reads the first chunk of a freshly opened source: the source is a mailbox when
// that chunk exists and is a separator line. The chunk is consumed.
bool is_valid_source(SourceFeed& source);
