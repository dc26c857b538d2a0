#include "convert/separator.h"

bool is_valid_source(InputFile& source) {
  const unsigned char* chunk = nullptr;
  const std::size_t length = source.read_chunk(chunk);
  return is_separator_line(chunk, length);
}
