#include "convert/separator.h"

#include <cstring>

std::size_t read_chunk(SourceFeed& source, const unsigned char*& chunk) {
  // Read until a whole chunk is there, 509 bytes or a line feed, or the input
  // ends; so no chunk ever straddles two reads.
  while (source.unread_length() < kMaxChunkLength &&
         std::memchr(source.unread(), '\n', source.unread_length()) == nullptr && source.read_more()) {
  }
  chunk = source.unread();
  std::size_t length = source.unread_length();
  if (length > kMaxChunkLength) length = kMaxChunkLength;
  if (const void* lf = std::memchr(chunk, '\n', length); lf != nullptr) {
    length = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - chunk) + 1;
  }
  source.take(length);
  return length;
}

bool is_valid_source(SourceFeed& source) {
  const unsigned char* chunk = nullptr;
  const std::size_t length = read_chunk(source, chunk);
  return is_separator_line(chunk, length);
}
