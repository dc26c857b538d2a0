// An owned file descriptor. It is closed when it goes out of scope, so an early
// return never leaks a file; close() is there for the one close that must be checked.
// Also the test for two names or descriptors being one file, and the emptying of
// a file that is about to be rewritten.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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
  // goes through here.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
};

// True when a and b describe the same file, whatever names or links led to it.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the regular file fd, whose state st describes; false if that fails.
// An empty file and a device (such as /dev/full) are left alone: a device
// cannot be truncated, and on ext4 truncating even an empty file makes its close
// force all that is later written to it out to disk.
inline bool make_empty(int fd, const struct stat& st) {
  return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}
