#include "separator.h"

bool is_separator_line(const unsigned char* chunk, std::size_t length) {
  return length >= 3 && chunk[0] == 0x2D && chunk[1] == 0xFE && chunk[2] == 0xFE;
}

bool is_valid_source(InputFile& source) {
  unsigned char line[kLineBufferSize];
  const std::size_t length = read_chunk(source, line);
  return is_separator_line(line, length);
}
