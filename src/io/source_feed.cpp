#include "io/source_feed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "io/interrupted.h"

// Before the first read: a regular file's size, modification time and change
// time, and where its descriptor stands.
void SourceFeed::note_start() {
  noted_start_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  regular_ = start_ >= 0;
  start_size_ = st.st_size;
  start_mtime_ = st.st_mtim;
  start_ctime_ = st.st_ctim;
}

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// At the end of a regular file: true when its size, modification time or
// change time is no longer what it was at the first read, or, where that size
// was known, what was read of it does not reach exactly that size. The change
// time is the one that no one can set back: a writer that puts the
// modification time back (touch -r) still moves it.
bool SourceFeed::changed() const {
  if (!regular_) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;
  if (st.st_size != start_size_ || !same_time(st.st_mtim, start_mtime_) || !same_time(st.st_ctim, start_ctime_)) {
    return true;
  }
  return start_size_ != 0 && start_ + read_ != start_size_;
}

bool SourceFeed::read_more() {
  if (at_end_) return false;
  if (!noted_start_) note_start();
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
  failed_ = got < 0 || changed();
  at_end_ = true;
  return false;
}
