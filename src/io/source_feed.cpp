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
  start_stamp_ = stamp_of(st);
}

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

SourceStamp stamp_of(const struct stat& st) { return {st.st_size, st.st_mtim, st.st_ctim}; }

bool same_stamp(const SourceStamp& a, const SourceStamp& b) {
  return a.size == b.size && same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

// At the end of a regular file: true when its size, modification time or
// change time is no longer what it was at the first read, or, where that size
// was known, what was read of it does not reach exactly that size. The change
// time is the one that no one can set back: a writer that puts the
// modification time back (touch -r) still moves it.
bool SourceFeed::changed() const {
  if (!regular_) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !same_stamp(stamp_of(st), start_stamp_)) return true;
  return start_stamp_.size != 0 && start_ + read_ != start_stamp_.size;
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
