#include "convert/chunk_reader.h"

#include <sys/stat.h>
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

// Before the first read: a regular file's size, and where its descriptor stands.
void InputFile::note_size() {
  sized_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  regular_ = start_ >= 0;
  start_size_ = st.st_size;
}

// At the end of a regular file: true when it ended before the size it had at
// the first read, or is now shorter than what was read of it.
bool InputFile::cut_short() const {
  if (!regular_) return false;
  const off_t reached = start_ + read_;
  if (reached < start_size_) return true;
  struct stat st {};
  return ::fstat(fd_, &st) != 0 || st.st_size < reached;
}

bool InputFile::read_more() {
  if (at_end_) return false;
  if (!sized_) note_size();
  std::memmove(block_, block_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, block_ + end_, block_size_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      read_ += got;
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input like the end of the file does; failed()
    // tells the two apart.
    failed_ = got < 0 || cut_short();
    at_end_ = true;
    return false;
  }
}
