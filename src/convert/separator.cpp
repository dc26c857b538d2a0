#include "convert/separator.h"

bool is_valid_source(InputFile& source) {
  unsigned char* chunk = nullptr;
  const std::size_t length = read_chunk(source, chunk);
  return is_separator_line(chunk, length);
}
