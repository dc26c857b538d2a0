#include "convert/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/owned_files.h"

bool is_staging_file(const struct stat& st) {
  struct stat staging {};
  return ::lstat(kStagingName, &staging) == 0 && same_file(st, staging);
}

Failure StagingFile::refuse_if_kept_apart(const struct stat& opened) const {
  if (!apart_) return Failure::none;
  if (same_file(opened, source_)) return Failure::source_is_staging;
  if (same_file(opened, output_)) return Failure::output_is_staging;
  return Failure::none;
}

Failure StagingFile::open() {
  for (;;) {
    // O_NOFOLLOW: nothing is ever written through a link planted at the name.
    // O_NONBLOCK: a FIFO at the name must not hang the open; it is refused below.
    FileHandle file(::open(kStagingName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.is_open()) return Failure::staging_create;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Failure::staging_create;
    // A link to the source or the output may have been put at the name since
    // they were checked. This is tested before the lock is taken: the output's
    // own lock, held by this run, would make it wait for itself.
    if (Failure refused = refuse_if_kept_apart(opened); refused != Failure::none) return refused;
    if (!lock_file(file.get(), LOCK_EX)) return Failure::staging_create;
    // While this run waited, the run before it may have removed the file it
    // locked, and a third run may have created a new one: the lock is only worth
    // having on the file that the name still refers to.
    struct stat named {};
    if (::lstat(kStagingName, &named) != 0 || !same_file(opened, named)) continue;
    // Looked at again now that it is locked: the run before may have written it.
    // Another user's file would pass the message on to that user: it is refused,
    // and left as it is.
    if (::fstat(file.get(), &opened) != 0 || opened.st_uid != ::geteuid()) return Failure::staging_create;
    // Kept, and owned, before anything can fail: the failure path then empties
    // and removes this run's file through a descriptor that is still open.
    file_ = std::move(file);
    own_file(Owned::staging, file_.get(), kStagingName, opened);
    // A stale file, left by a run that was killed, is emptied, and whatever mode
    // it was left with, a message goes only into a file that no one else can read.
    if (::fchmod(file_.get(), 0600) != 0 || !make_empty(file_.get(), opened)) return Failure::staging_create;
    used_ = 0;
    spilled_ = false;
    return Failure::none;
  }
}

Failure StagingFile::reset() {
  used_ = 0;
  if (!spilled_) return Failure::none;
  spilled_ = false;
  // Rewind only. Truncating to zero here would free the file's pages, and the
  // next large message would allocate them all again: that made a mailbox of
  // large messages several times slower. copy_to reads back only the length of
  // the message that the file holds.
  return ::lseek(file_.get(), 0, SEEK_SET) == 0 ? Failure::none : Failure::staging_write;
}

Failure StagingFile::write_spill() {
  if (!write_all(file_.get(), window_ + head_, used_ - head_)) return Failure::staging_write;
  used_ = head_;
  return Failure::none;
}

Failure StagingFile::spill_and_append(const unsigned char* data, std::size_t length) {
  // The window is filled to its end first, so that the head it keeps is whole.
  const std::size_t fit = window_size_ - used_;
  std::memcpy(window_ + used_, data, fit);
  used_ = window_size_;
  data += fit;
  length -= fit;
  spilled_ = true;
  if (Failure failed = write_spill(); failed != Failure::none) return failed;
  if (length > window_size_ - head_) {
    return write_all(file_.get(), data, length) ? Failure::none : Failure::staging_write;
  }
  std::memcpy(window_ + head_, data, length);
  used_ = head_ + length;
  return Failure::none;
}

Failure StagingFile::copy_to(BufferedWriter& out) {
  if (!spilled_) return out.write(window_, used_) ? Failure::none : Failure::output_write;
  if (Failure failed = write_spill(); failed != Failure::none) return failed;
  // What the file holds follows the head; it is the file's first length bytes,
  // and what lies beyond them is left from a longer message before it.
  const off_t length = ::lseek(file_.get(), 0, SEEK_CUR);
  if (length < 0 || ::lseek(file_.get(), 0, SEEK_SET) != 0) return Failure::staging_write;
  if (!out.write(window_, head_)) return Failure::output_write;
  // The output's buffer is then topped up from the file and written whole, so
  // that the kernel's copy below starts at a multiple of its size too.
  const std::size_t buffer_size = window_size_ - head_;
  const std::size_t top_up = std::min({static_cast<std::size_t>(length), out.room(), buffer_size});
  if (Failure failed = read_spill(top_up); failed != Failure::none) return failed;
  if (!out.write(window_ + head_, top_up) || !out.flush()) return Failure::output_write;
  const std::size_t whole = out.room();
  // The kernel copies between the two files without a round trip through this
  // process, in whole multiples of the buffer's size. Where it can't (a device as
  // output, say) or fails part way, the plain copy below goes on from where it
  // stopped and names the file at fault; it also copies the last part.
  off_t left = length - static_cast<off_t>(top_up);
  while (left >= static_cast<off_t>(whole)) {
    const std::size_t want = static_cast<std::size_t>(left) - static_cast<std::size_t>(left) % whole;
    const ssize_t copied = ::copy_file_range(file_.get(), nullptr, out.fd(), nullptr, want, 0);
    if (copied <= 0) break;
    left -= copied;
  }
  while (left > 0) {
    const std::size_t piece = std::min(static_cast<std::size_t>(left), buffer_size);
    if (Failure failed = read_spill(piece); failed != Failure::none) return failed;
    if (!out.write(window_ + head_, piece)) return Failure::output_write;
    left -= static_cast<off_t>(piece);
  }
  return Failure::none;
}

Failure StagingFile::read_spill(std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t got = ::read(file_.get(), window_ + head_ + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    // A file that ends before the message does has been cut short since it was
    // written: the message cannot be read back whole.
    if (got <= 0) return Failure::staging_read;
    done += static_cast<std::size_t>(got);
  }
  return Failure::none;
}

void StagingFile::remove() {
  if (!file_.is_open()) return;
  // The name goes only while it still refers to the locked file. A failed
  // unlink leaves an empty scratch file that the next run reuses, so it is not
  // worth failing a finished conversion for.
  remove_owned(Owned::staging);
  file_ = FileHandle();
}
