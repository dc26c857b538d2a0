#include "convert/source_feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "io/interrupted.h"

// Before the first read: a regular file's size, and where its descriptor stands.
void SourceFeed::note_size() {
  sized_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  regular_ = start_ >= 0;
  start_size_ = st.st_size;
}

// At the end of a regular file: true when it ended before the size it had at
// the first read, or is now shorter than what was read of it.
bool SourceFeed::cut_short() const {
  if (!regular_) return false;
  const off_t reached = start_ + read_;
  if (reached < start_size_) return true;
  struct stat st {};
  return ::fstat(fd_, &st) != 0 || st.st_size < reached;
}

bool SourceFeed::read_more() {
  if (at_end_) return false;
  if (!sized_) note_size();
  std::memmove(block_, block_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  const ssize_t got = retry_interrupted([this] { return ::read(fd_, block_ + end_, block_size_ - end_); });
  if (got > 0) {
    end_ += static_cast<std::size_t>(got);
    read_ += got;
    return true;
  }
  // A read error ends the input like the end of the file does; failed()
  // tells the two apart.
  failed_ = got < 0 || cut_short();
  at_end_ = true;
  return false;
}
