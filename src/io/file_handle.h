// An owned file descriptor. It is closed when it goes out of scope, so an early
// return never leaks a file; close() is there for the one close that must be checked.
// Also reads and writes that block again, for a file opened without waiting (the
// source, the output), and emptying, for a file opened for writing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // Closes the file and reports whether the close succeeded. A close can be the
  // first place a write error shows (on NFS, for instance), so the output's close
  // goes through here. EINTR is not a failure: Linux has closed the descriptor
  // by then, and taking it for one would delete a complete output.
  [[nodiscard]] bool close() { return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

// Files are opened with O_NONBLOCK where an open could wait (a FIFO without a
// writer or a reader); this makes reads and writes on fd block again.
[[nodiscard]] inline bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Empties the regular file fd, whose state st describes; false if that fails.
// A device (such as /dev/full) and an empty file that holds no blocks are left
// alone: a device cannot be truncated, and on ext4 truncating even an empty
// file makes its close force all that is later written to it out to disk. An
// empty file with blocks holds room reserved beyond its end, as a run killed
// before its first write leaves it: truncating it gives that room back.
[[nodiscard]] inline bool make_empty(int fd, const struct stat& st) {
  return !S_ISREG(st.st_mode) || (st.st_size == 0 && st.st_blocks == 0) || ::ftruncate(fd, 0) == 0;
}
