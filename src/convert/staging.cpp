#include "staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool is_staging_file(const struct stat& st) {
  struct stat staging {};
  return ::lstat(kStagingName, &staging) == 0 && same_file(st, staging);
}

Failure StagingFile::open() {
  for (;;) {
    // O_NOFOLLOW: nothing is ever written through a link planted at the name.
    // O_NONBLOCK: a FIFO at the name must not hang the open; it is refused below.
    FileHandle file(::open(kStagingName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.is_open()) return Failure::staging_create;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Failure::staging_create;
    int locked = 0;
    while ((locked = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return Failure::staging_create;
    // While this run waited, the run before it may have removed the file it
    // locked, and a third run may have created a new one: the lock is only worth
    // having on the file that the name still refers to.
    struct stat named {};
    if (::lstat(kStagingName, &named) != 0 || !same_file(opened, named)) continue;
    if (::ftruncate(file.get(), 0) != 0) return Failure::staging_create;
    file_ = std::move(file);
    used_ = 0;
    spilled_ = false;
    return Failure::none;
  }
}

Failure StagingFile::reset() {
  used_ = 0;
  if (!spilled_) return Failure::none;
  spilled_ = false;
  if (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) return Failure::staging_write;
  return Failure::none;
}

Failure StagingFile::write_window() {
  if (!write_all(file_.get(), window_, used_)) return Failure::staging_write;
  used_ = 0;
  return Failure::none;
}

Failure StagingFile::spill_and_append(const unsigned char* data, std::size_t length) {
  spilled_ = true;
  if (Failure failed = write_window(); failed != Failure::none) return failed;
  if (length > window_size_) {
    return write_all(file_.get(), data, length) ? Failure::none : Failure::staging_write;
  }
  std::memcpy(window_, data, length);
  used_ = length;
  return Failure::none;
}

Failure StagingFile::copy_to(BufferedWriter& out) {
  if (!spilled_) return out.write(window_, used_) ? Failure::none : Failure::output_write;
  if (Failure failed = write_window(); failed != Failure::none) return failed;
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return Failure::staging_read;
  for (;;) {
    const ssize_t got = ::read(file_.get(), window_, window_size_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure::staging_read;
    if (got == 0) break;
    if (!out.write(window_, static_cast<std::size_t>(got))) return Failure::output_write;
  }
  // The file offset is now at the end, where the next message would go on; the
  // next reset() truncates and rewinds it.
  return Failure::none;
}

void StagingFile::remove() {
  if (!file_.is_open()) return;
  // Remove the name only while it still refers to the locked file. A failed
  // unlink leaves a stale scratch file that the next run truncates and reuses,
  // so it is not worth failing a finished conversion for.
  struct stat opened {};
  struct stat named {};
  if (::fstat(file_.get(), &opened) == 0 && ::lstat(kStagingName, &named) == 0 && same_file(opened, named)) {
    ::unlink(kStagingName);
  }
  file_ = FileHandle();
}
