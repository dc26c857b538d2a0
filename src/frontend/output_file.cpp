#include "frontend/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "frontend/shared_directory.h"
#include "frontend/staging_file.h"
#include "io/file_handle.h"
#include "io/file_identity.h"
#include "io/file_lock.h"
#include "io/signals.h"

namespace {

constexpr int kOpenFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;

// Opens an output that is there. A FIFO with no reader would make the open
// wait, and it must not wait with the signals held: it is opened again,
// blocking, with them let through. That open creates nothing, so there is
// nothing that a signal could leave behind.
FileHandle open_existing(const char* name, HeldSignals& held) {
  FileHandle file(::open(name, kOpenFlags));
  if (!file.is_open() && errno == ENXIO) {
    held.release();
    file = FileHandle(::open(name, O_WRONLY | O_CLOEXEC));
    held.hold();
  }
  return file;
}

// The path by which fd was opened, from the kernel's entry for it in /proc;
// false without /proc.
bool opened_path(int fd, char (&target)[PATH_MAX]) {
  char fd_path[32];
  const int printed = std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
  const ssize_t length = printed > 0 ? ::readlink(fd_path, target, sizeof target - 1) : -1;
  if (length <= 0) return false;
  target[length] = '\0';
  return true;
}

// Opens the output for writing, creating it with mode (less the umask) where
// nothing stands at its name. created is set to the path of a file that this
// open created, so that a file which is then refused can go again, and left
// empty for one that was there, which keeps its mode and owner. A symbolic
// link that leads nowhere creates the file where it leads, through the
// kernel's own lookup and its limits on links in shared directories; what it
// leads to was not there a moment before, and the kernel names the file in
// /proc (without /proc, such a file that is refused stays, empty).
FileHandle open_for_writing(const char* name, mode_t mode, HeldSignals& held, char (&created)[PATH_MAX]) {
  created[0] = '\0';
  for (int tries = 0; tries < kOpenTries; ++tries) {
    FileHandle file(::open(name, kOpenFlags | O_CREAT | O_EXCL, mode));
    if (file.is_open()) {
      std::strcpy(created, name);  // kNameBufferSize < PATH_MAX
      return file;
    }
    if (errno != EEXIST) return {};
    file = open_existing(name, held);
    if (file.is_open() || errno != ENOENT) return file;
    file = FileHandle(::open(name, kOpenFlags | O_CREAT, mode));
    if (file.is_open()) {
      if (!opened_path(file.get(), created)) created[0] = '\0';
      return file;
    }
    if (errno != ENOENT) return {};
    // The link went meanwhile: the name is looked at again.
  }
  return {};
}

// The output must be neither the source nor the staging file, whatever names
// or links lead to them, nor the file that standard output writes to, of
// whatever kind: a regular file (as after "quormig x.i > x.mbx"), a pipe, a
// socket or a terminal (as through a link to /dev/stdout) would get the
// console's lines in the middle of the mbox.
Failure refuse_output(const struct stat& st, const struct stat& source) {
  if (same_file(st, source)) return Failure::output_is_source;
  if (is_staging_file(st)) return Failure::output_is_staging;
  if (is_standard_output_file(st)) return Failure::output_is_stdout;
  return Failure::none;
}

// Before the open: the name must lead through no other user's link to no
// other user's file in a shared directory, and not to the source, the staging
// file or standard output's file; reached is set to where it ends.
Failure check_name(const char* name, const struct stat& source, char (&reached)[PATH_MAX]) {
  if (follow_name(name, reached) == Reach::refused) return Failure::output_cannot_open;
  struct stat existing {};
  return ::stat(name, &existing) == 0 ? refuse_output(existing, source) : Failure::none;
}

// Looks at the file that open_for_writing opened into output, into opened; owns
// it if this open created it, so that it goes again should it fail; and checks
// it as refuse_output does; then makes its writes block.
Failure check_opened(OwnedFile& output, const struct stat& source, const char (&created)[PATH_MAX],
                     struct stat& opened) {
  if (::fstat(output.get(), &opened) != 0) {
    // With nothing to check it against, a file that this open made a moment
    // ago goes again by its path alone.
    if (created[0] != '\0') output.remove_unexamined(created);
    return Failure::output_cannot_open;
  }
  if (created[0] != '\0') output.own(created, opened);
  if (Failure refused = refuse_output(opened, source); refused != Failure::none) return refused;
  if (!make_blocking(output.get())) return Failure::output_cannot_open;
  return Failure::none;
}

}  // namespace

Failure create_output(const char* name, const struct stat& source, OwnedFile& output) {
  // Until the file is this run's, a signal must find it either not yet created
  // or already owned, and so removed: never a file of this run's left behind.
  HeldSignals held;
  // Static: a file that this run created is owned by the path it was created
  // at, which must last as long as the run, wherever a link at the name led.
  static char created[PATH_MAX];
  for (int tries = 0; tries < kOpenTries; ++tries) {
    if (tries > 0) held.let_through();
    // Another user's link or file in a shared directory is refused before
    // anything is opened; where the name ends is looked at again once it is,
    // since such a link may have been put there in between.
    char reached[PATH_MAX];
    if (Failure refused = check_name(name, source, reached); refused != Failure::none) return refused;
    // No O_TRUNC: the file is truncated only once it is known not to be the
    // source or the staging file, and once this run holds its lock.
    output.hold(open_for_writing(name, source.st_mode & 0666, held, created));
    if (!output.is_open()) return Failure::output_cannot_open;
    struct stat opened {};
    if (Failure refused = check_opened(output, source, created, opened); refused != Failure::none) {
      return refused;
    }
    if (!ends_at(reached, opened)) return Failure::output_cannot_open;
    // A device is written to, and never truncated, locked or removed.
    if (!S_ISREG(opened.st_mode)) return Failure::none;
    // The lock that two runs writing one output take turns by, held from
    // before the file is emptied to the finish stage: the second run's output
    // replaces the first's whole. The name goes through a final link.
    const Lock lock = lock_at_name(output, name, true, opened, held);
    if (lock == Lock::name_moved) {
      // A file that this run created and locked at once is its own: it goes,
      // at the path it was created at if that still leads to it.
      output.remove();
      continue;
    }
    if (lock == Lock::failed) return Failure::output_cannot_open;
    // Again now that it is locked, since a link to the staging file may have
    // been put at its name meanwhile.
    if (is_staging_file(opened)) return Failure::output_is_staging;
    if (!make_empty(output.get(), opened)) return Failure::output_cannot_open;
    output.own(created[0] != '\0' ? created : name, opened);
    return Failure::none;
  }
  return Failure::output_cannot_open;
}
