#include "chunk_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool InputFile::refill() {
  if (at_end_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, block_, sizeof block_);
    if (got > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input like the end of the file does; the caller
    // asks failed() to tell the two apart.
    failed_ = got < 0;
    at_end_ = true;
    return false;
  }
}

std::size_t read_chunk(InputFile& in, unsigned char* line) {
  std::size_t length = 0;
  while (length < kMaxChunkLength) {
    if (in.pos_ == in.end_ && !in.refill()) break;
    const unsigned char* from = in.block_ + in.pos_;
    std::size_t take = kMaxChunkLength - length;
    if (take > in.end_ - in.pos_) take = in.end_ - in.pos_;
    const void* lf = std::memchr(from, '\n', take);
    if (lf != nullptr) take = static_cast<const unsigned char*>(lf) - from + 1;
    std::memcpy(line + length, from, take);
    length += take;
    in.pos_ += take;
    if (lf != nullptr) break;
  }
  line[length] = 0;
  return length;
}
