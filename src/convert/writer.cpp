/*
 * Passes bytes to a descriptor through a buffer; once a write has failed, failed_ stays set and
 * these functions write nothing more and return false.
 */
#include "writer.h"

#include <unistd.h>

#include <cerrno>

bool BufferedWriter::write_all(const unsigned char* data, std::size_t length) {
  while (length > 0 && !failed_) {
    const ssize_t put = ::write(fd_, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failed_ = true;
      break;
    }
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return !failed_;
}

bool BufferedWriter::flush() {
  const std::size_t pending = used_;
  used_ = 0;
  return write_all(buffer_, pending);
}

bool BufferedWriter::write_slow(const void* data, std::size_t length) {
  // What is already buffered must go out first, or a large block written directly would overtake
  // it.
  if (!flush()) return false;
  // A block at least as large as the buffer gains nothing from a copy.
  if (length >= capacity_) return write_all(static_cast<const unsigned char*>(data), length);
  std::memcpy(buffer_, data, length);
  used_ = length;
  return true;
}
