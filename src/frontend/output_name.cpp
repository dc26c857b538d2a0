#include "frontend/output_name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convert/staging.h"
#include "io/owned_files.h"

namespace {

constexpr char kExtension[] = ".mbx";

// Opens the output for writing, creating it if need be. A FIFO with no reader
// would make the open wait, and it must not wait with the signals held: it is
// opened again, blocking, with them let through. That open creates nothing, so
// there is nothing that a signal could leave behind. Writes block again after
// either open; a full non-blocking descriptor would be waited for anyway.
FileHandle open_output(const char* name, HeldSignals& held) {
  FileHandle file(::open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file.is_open() && errno == ENXIO) {
    held.release();
    file = FileHandle(::open(name, O_WRONLY | O_CLOEXEC));
    held.hold();
    return file;
  }
  const int flags = file.is_open() ? ::fcntl(file.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FileHandle();
  return file;
}

enum class OutputLock { taken, after_wait, failed };

// Takes the exclusive lock that a run holds on its output from before it is
// truncated to the finish stage, so that two runs writing one output take
// turns, and the second's output replaces the first's whole. A run that must
// wait lets the signals through while it does: the file is the other run's
// until the lock is this one's, and a signal then leaves it alone.
OutputLock lock_output(int fd, HeldSignals& held) {
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return OutputLock::taken;
  if (errno != EWOULDBLOCK) return OutputLock::failed;
  held.release();
  while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  held.hold();
  return locked == 0 ? OutputLock::after_wait : OutputLock::failed;
}

}  // namespace

bool make_output_name(const char* source_name, char* name) {
  const std::size_t length = std::strlen(source_name);
  std::size_t last_dot = 0;
  std::size_t last_backslash = 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (source_name[i] == '.') last_dot = i;
    if (source_name[i] == '\\') last_backslash = i;
  }
  // Position 0 is never examined, so 0 means "not found" for both.
  const bool has_extension = last_dot != 0 && last_backslash < last_dot;
  const std::size_t stem = has_extension ? last_dot : length;
  if (stem + sizeof kExtension > kNameBufferSize) return false;
  std::memcpy(name, source_name, stem);
  std::memcpy(name + stem, kExtension, sizeof kExtension);
  return true;
}

Failure create_output(const char* name, const struct stat& source, FileHandle& output) {
  // Until the file is this run's, a signal must find it either not yet created
  // or already owned, and so removed: never a file of this run's left behind.
  HeldSignals held;
  for (;;) {
    struct stat existing {};
    if (::stat(name, &existing) == 0) {
      if (same_file(existing, source)) return Failure::output_is_source;
      if (is_staging_file(existing)) return Failure::output_is_staging;
    }
    // No O_TRUNC: the file is truncated only once it is known not to be the
    // source or the staging file, and once this run holds its lock.
    FileHandle file = open_output(name, held);
    if (!file.is_open()) return Failure::output_cannot_open;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return Failure::output_cannot_open;
    if (same_file(opened, source)) return Failure::output_is_source;
    if (is_staging_file(opened)) return Failure::output_is_staging;
    if (S_ISREG(opened.st_mode)) {
      switch (lock_output(file.get(), held)) {
        case OutputLock::taken:
          break;
        case OutputLock::failed:
          return Failure::output_cannot_open;
        case OutputLock::after_wait: {
          // The run that held the lock may have removed the file, and a new
          // one may stand at the name; or a link to the staging file may
          // have been put there meanwhile.
          struct stat named {};
          if (::stat(name, &named) != 0 || !same_file(named, opened)) continue;
          if (is_staging_file(opened)) return Failure::output_is_staging;
          if (::fstat(file.get(), &opened) != 0) return Failure::output_cannot_open;
          break;
        }
      }
      if (!make_empty(file.get(), opened)) return Failure::output_cannot_open;
      own_file(Owned::output, file.get(), name, opened);
    }
    output = std::move(file);
    return Failure::none;
  }
}
