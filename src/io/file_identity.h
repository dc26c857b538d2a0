// Which file a name or descriptor leads to, the emptying of a file that is about
// to be rewritten (the checks that keep the run from overwriting what it reads),
// and the reserving of room for a file about to be written.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// True when a and b describe the same file, whatever names or links led to it.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the regular file fd, whose state st describes; false if that fails.
// An empty file and a device (such as /dev/full) are left alone: a device
// cannot be truncated, and on ext4 truncating even an empty file makes its close
// force all that is later written to it out to disk.
[[nodiscard]] inline bool make_empty(int fd, const struct stat& st) {
  return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

// Reserves length bytes of disk for the empty regular file fd, without changing
// its size: ext4 then places the file as one piece up front instead of block by
// block while it is written, which takes a fifth off the cost of a copy. True if
// the room was reserved. A file system or device that refuses simply goes on
// without it; so does a disk without that much room, which gets back any part
// it did reserve: the file may yet fit.
inline bool reserve_room(int fd, off_t length) {
  if (length <= 0) return false;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
  // The file is still empty; whether giving the room back works changes nothing
  // about the run.
  const bool given_back = errno == ENOSPC && ::ftruncate(fd, 0) == 0;
  static_cast<void>(given_back);
  return false;
}

// Gives back the reserved room beyond the end of what was written to fd.
inline bool release_unused_room(int fd) {
  const off_t written = ::lseek(fd, 0, SEEK_CUR);
  return written >= 0 && ::ftruncate(fd, written) == 0;
}
