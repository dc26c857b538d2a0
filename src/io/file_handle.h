// An owned file descriptor. It is closed when it goes out of scope, so an early
// return never leaks a file; close() is there for the one close that must be checked.
// Also the lock that the run takes on the files it writes.
#pragma once

#include <sys/file.h>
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

// flock(fd, operation), taken again when a signal interrupts it: true once the
// lock is held. With LOCK_NB, errno tells a lock held elsewhere (EWOULDBLOCK)
// from a failure.
[[nodiscard]] inline bool lock_file(int fd, int operation) {
  int locked = 0;
  while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return locked == 0;
}
