#include "frontend/staging_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io/file_handle.h"
#include "io/file_identity.h"
#include "io/file_lock.h"
#include "io/signals.h"

namespace {

// Opens the file at the staging name, creating it if there is none; created
// says whether this call made it. gone is set when a file was there but went
// between the two opens, as when the run that held it removes it: the name is
// then to be tried again. O_NOFOLLOW: nothing is ever opened through a
// symbolic link planted at the name. O_NONBLOCK: a FIFO at the name must not
// hang the open; it is refused once opened. A file that another process holds
// a lease on is in that process's use: the open fails at once, and the file is
// refused, rather than waiting, with the signals held, for the lease to go.
FileHandle open_at_name(bool& created, bool& gone) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  FileHandle file(::open(kStagingName, kFlags | O_CREAT | O_EXCL, 0600));
  created = file.is_open();
  if (created || errno != EEXIST) return file;
  file = FileHandle(::open(kStagingName, kFlags));
  gone = !file.is_open() && errno == ENOENT;
  return file;
}

// Only a regular file of this user's with no other name can be taken: a second
// link would be another file that emptying it empties too, and another user's
// file would tell that user when the run works here.
bool can_take(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

}  // namespace

bool is_staging_file(const struct stat& st) { return name_leads_to(kStagingName, st); }

Failure StagingFile::refuse_if_spared(const struct stat& opened) const {
  if (!spared_) return Failure::none;
  if (same_file(opened, source_)) return Failure::source_is_staging;
  if (same_file(opened, output_)) return Failure::output_is_staging;
  return Failure::none;
}

Failure StagingFile::open() {
  // A file this run creates is owned before a signal can come, and so never
  // outlives the run; one that it failed to look at is removed at once.
  HeldSignals held;
  for (int tries = 0; tries < kOpenTries; ++tries) {
    if (tries > 0) held.let_through();
    bool again = false;
    const Failure failure = take(held, again);
    if (!again) return failure;
  }
  return Failure::staging_create;
}

// A file that is refused stays as it was, unless this run created it and no
// one else has locked it: that one stays owned, and the failure path removes it.
Failure StagingFile::take(HeldSignals& held, bool& again) {
  bool created = false;
  file_.hold(open_at_name(created, again));
  if (!file_.is_open()) return Failure::staging_create;
  struct stat opened {};
  if (::fstat(file_.get(), &opened) != 0) {
    if (created) file_.remove_unexamined(kStagingName);
    return Failure::staging_create;
  }
  if (created) file_.own(kStagingName, opened);
  // A link to the source or the output may have been put at the name since
  // they were checked. This is tested before the lock is taken: the output's
  // own lock, held by this run, would make it wait for itself.
  if (Failure refused = refuse_if_spared(opened); refused != Failure::none) return refused;
  // Standard output's file, as after "quormig x.i > mboxtmp.~~~", holds the
  // console's lines: it is left as the shell made it, and never locked.
  if (is_standard_output_file(opened)) return Failure::staging_create;
  if (!can_take(opened)) return Failure::staging_create;
  const Lock lock = lock_at_name(file_, kStagingName, false, opened, held);
  if (lock == Lock::failed) return Failure::staging_create;
  // The run before this one may have removed the file it locked, and a third
  // run may have created a new one: the lock is only worth having on the file
  // that the name still refers to. A file that this run created and locked at
  // once is its own, and is emptied, though the name is no longer its.
  if (lock == Lock::name_moved) {
    file_.remove();
    again = true;
    return Failure::none;
  }
  // Looked at again now that it is locked: a link may have been added meanwhile.
  if (!can_take(opened)) return Failure::staging_create;
  if (!created) file_.own(kStagingName, opened);
  // A file that was already at the name, as a killed run leaves one, is now this
  // run's: whatever it holds goes, and it is made private whatever its mode.
  if (::fchmod(file_.get(), 0600) != 0 || !make_empty(file_.get(), opened)) return Failure::staging_create;
  return Failure::none;
}

void StagingFile::remove() {
  // The name goes only while it still refers to the locked file. A failed
  // unlink leaves an empty file that the next run reuses, so it is not worth
  // failing a finished conversion for.
  file_.remove();
}
