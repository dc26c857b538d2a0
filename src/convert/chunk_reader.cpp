#include "convert/chunk_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Moves the unread tail to the front of the block and reads until a whole chunk
// is there, 509 bytes or a line feed, or the input ends; so no chunk ever
// straddles two reads. Stopping at a line feed keeps a pipe from waiting for
// bytes that a complete line does not need.
void InputFile::top_up() {
  while (end_ - pos_ < kMaxChunkLength && std::memchr(block_ + pos_, '\n', end_ - pos_) == nullptr) {
    if (!read_more()) return;
  }
}

bool InputFile::read_more() {
  if (at_end_) return false;
  std::memmove(block_, block_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, block_ + end_, block_size_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input like the end of the file does; failed()
    // tells the two apart.
    failed_ = got < 0;
    at_end_ = true;
    return false;
  }
}
