#include "frontend/claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frontend/shared_directory.h"
#include "frontend/staging_file.h"
#include "io/file_handle.h"
#include "io/file_identity.h"
#include "io/file_lock.h"
#include "io/signals.h"

namespace {

// done: the claim ends with the failure set (none on success); again: the
// name changed under the run and is walked anew; again_after_wait: the same,
// in a try that waited for another holder's lock; go_on: a step of a try
// passed, and the next one follows.
enum class Try { done, again, again_after_wait, go_on };

// Only a regular file of this user's with no other name can be the staging
// file: a second link would be another file that emptying it empties too, and
// another user's file would tell that user when the run works here.
bool can_take(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

// True unless fd is on another mount than directory: a file bind-mounted at
// the name is another file of the same file system, which neither its device
// and inode nor its link count tell apart. A kernel that cannot tell (before
// Linux 5.8) is taken at its word.
bool same_mount(int fd, int directory) {
  struct statx file {};
  struct statx dir {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
      ::statx(directory, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0) {
    return false;
  }
  if ((file.stx_mask & dir.stx_mask & STATX_MNT_ID) == 0) return true;
  return file.stx_mnt_id == dir.stx_mnt_id;
}

// Opens the file that place found, through its own descriptor, so that the
// file opened is the file judged. O_NONBLOCK: an open that would wait, for a
// FIFO's reader, is made again with the held signals let through, since only a
// FIFO that the rule let through gets here. Without /proc, the name is
// opened again in its directory, never through a link, and the caller checks
// that it is the same file; such a FIFO with no reader is then not waited for.
FileHandle reopen(const Place& place, int flags, HeldSignals& held) {
  char path[32];
  if (std::snprintf(path, sizeof path, "/proc/self/fd/%d", place.file.get()) <= 0) return {};
  FileHandle file(::open(path, flags | O_NONBLOCK));
  if (!file.is_open() && errno == ENXIO && S_ISFIFO(place.file_stat.st_mode)) {
    held.release();
    file = FileHandle(::open(path, flags));
    held.hold();
  } else if (!file.is_open() && errno == ENOENT) {
    file = FileHandle(::openat(place.directory.get(), place.name, flags | O_NONBLOCK | O_NOFOLLOW));
  }
  return file;
}

// The open of a try: where nothing stood at the name, the exclusive create
// that alone makes a new file the run's, owned at once; else the file found,
// judged on its own descriptor, then opened through it. The file opened is
// then held in file, st its fstat. Try::go_on where the try goes on.
Try open_found(const ClaimRules& rules, const RunFiles& files, Place& place, OwnedFile& file, HeldSignals& held,
               struct stat& st, Failure& failure) {
  const int flags = rules.access | O_CLOEXEC;
  const bool create = !place.file.is_open();
  if (create) {
    FileHandle made(
        ::openat(place.directory.get(), place.name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, rules.mode));
    if (!made.is_open()) return errno == EEXIST ? Try::again : Try::done;
    file.hold(std::move(made), std::move(place.directory), place.name);
  } else {
    // A file whose last name went since the walk found it, as when the run
    // that held it removes it: the name is walked again.
    if (place.file_stat.st_nlink == 0) return Try::again;
    // Judged before it is opened: nothing is opened for writing that the rules
    // refuse, and no open waits on a FIFO of someone else's.
    failure = misplaced(rules.role, place.file_stat, files);
    if (failure != Failure::none) return Try::done;
    failure = rules.refused;
    if (rules.private_scratch && (!can_take(place.file_stat) || !same_mount(place.file.get(), place.directory.get()))) {
      return Try::done;
    }
    FileHandle opened = reopen(place, flags, held);
    if (!opened.is_open()) return Try::done;
    // A file reached through a link of /proc's has no name of its own to be
    // checked or removed by.
    FileHandle directory = place.through_proc_link ? FileHandle() : std::move(place.directory);
    file.hold(std::move(opened), std::move(directory), place.name);
  }
  if (::fstat(file.get(), &st) != 0) {
    if (create) file.remove_unexamined();
    return Try::done;
  }
  if (create) {
    file.own(st);
  } else if (!same_file(st, place.file_stat)) {
    file.remove();  // held only: closed
    return Try::again;
  }
  failure = misplaced(rules.role, st, files);
  return failure == Failure::none ? Try::go_on : Try::done;
}

// The lock of a try, on the regular file held in file as st, and what follows
// it: the name checked, the file judged again, emptied and owned.
Try lock_and_take(const ClaimRules& rules, const RunFiles& files, OwnedFile& file, HeldSignals& held,
                  const struct stat& st, bool keep_name, Failure& failure) {
  bool busy = false;
  bool waited = false;
  if (!lock_at_once(file.get(), busy)) {
    if (!busy) return Try::done;
    // Until the lock is this run's, the file is the other holder's.
    waited = true;
    file.disown();
    if (!wait_for_lock(file.get(), held)) return Try::done;
  }
  // The holder before this run may have removed the file it locked, or put a
  // new one at its name, and a third run may have created one: the lock is only
  // worth having on the file that the name still leads to. A file that this run
  // created and locked at once is its own, and goes, though the name is no
  // longer its.
  if (!file.still_named(st)) {
    file.remove();
    return waited ? Try::again_after_wait : Try::again;
  }
  // Looked at again now that it is locked: a second link, or a link to it at
  // the staging name, may have been made meanwhile.
  struct stat now {};
  if (::fstat(file.get(), &now) != 0) return Try::done;
  failure = misplaced(rules.role, now, files);
  if (failure != Failure::none) return Try::done;
  failure = rules.refused;
  // A file that was there already, as a killed run leaves one, is now this
  // run's: whatever it holds goes, and a staging file is made private
  // whatever its mode.
  if (rules.private_scratch && (!can_take(now) || ::fchmod(file.get(), 0600) != 0)) return Try::done;
  if (!make_empty(file.get(), now)) return Try::done;
  file.own(now, keep_name);
  failure = Failure::none;
  return Try::done;
}

// One try at the claim; failure is set where it returns Try::done.
Try attempt(const ClaimRules& rules, const RunFiles& files, OwnedFile& file, HeldSignals& held, Failure& failure) {
  failure = rules.refused;
  Place place;
  const Reach reach = walk_name(rules.name, rules.follow, place);
  if (reach == Reach::refused) return Try::done;
  // A file that was there, reached through the user's own link at the name,
  // is emptied on a failure, but keeps its name: the link still leads to it.
  const bool keep_name = reach == Reach::file && place.through_final_link;
  struct stat st {};
  const Try opened = open_found(rules, files, place, file, held, st, failure);
  if (opened != Try::go_on) return opened;
  failure = rules.refused;
  if (rules.role == Role::output && !make_blocking(file.get())) return Try::done;
  // A device or a FIFO is written to, and never truncated, locked or removed.
  if (!S_ISREG(st.st_mode)) {
    failure = Failure::none;
    return Try::done;
  }
  return lock_and_take(rules, files, file, held, st, keep_name, failure);
}

}  // namespace

Failure misplaced(Role role, const struct stat& st, const RunFiles& files) {
  const bool source = files.source != nullptr && same_file(st, *files.source);
  switch (role) {
    case Role::source:
      return is_staging_file(st) ? Failure::source_is_staging : Failure::none;
    case Role::output:
      // Standard output's file of whatever kind: a regular file (as after
      // "quormig x.i > x.mbx"), a pipe, a socket or a terminal would get the
      // console's lines in the middle of the mbox.
      if (source) return Failure::output_is_source;
      if (is_staging_file(st)) return Failure::output_is_staging;
      if (is_standard_output_file(st)) return Failure::output_is_stdout;
      return Failure::none;
    case Role::staging:
      // Standard output's file, as after "quormig x.i > mboxtmp.~~~", holds
      // the console's lines: it is left as the shell made it, and never locked.
      if (source) return Failure::source_is_staging;
      if (files.output != nullptr && same_file(st, *files.output)) return Failure::output_is_staging;
      if (is_standard_output_file(st)) return Failure::staging_create;
      return Failure::none;
  }
  return Failure::none;
}

Failure claim(const ClaimRules& rules, const RunFiles& files, OwnedFile& file) {
  // Until the file is this run's, a signal must find it either not yet created
  // or already owned, and so removed: never a file of this run's left behind.
  HeldSignals held;
  for (int tries = 0; tries < kOpenTries;) {
    Failure failure = Failure::none;
    const Try result = attempt(rules, files, file, held, failure);
    if (result == Try::done) return failure;
    // A wait for another holder starts the count afresh: once that holder
    // is done, each run that waited for it races the others to create the
    // name anew or to lock what one of them created, and a run that loses
    // queues again, however many turns it has waited before.
    tries = result == Try::again_after_wait ? 0 : tries + 1;
    held.let_through();
  }
  return rules.refused;
}
