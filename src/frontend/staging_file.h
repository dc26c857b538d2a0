// The staging file "mboxtmp.~~~" in the working directory: the run's claim on that
// directory. It never holds mail. Created at the first separator line and locked
// for the rest of the run, it makes a second run in the same directory wait for
// the first; it is emptied and removed at the end of every run.
#pragma once

#include <sys/stat.h>

#include "frontend/failure.h"
#include "io/owned_files.h"

inline constexpr char kStagingName[] = "mboxtmp.~~~";

// True when the file st describes is the staging file of the working directory,
// by whatever name or link it was reached.
bool is_staging_file(const struct stat& st);

class StagingFile {
 public:
  // Notes the source and the output of the run, which open() refuses to take
  // for the staging file, since emptying it would destroy them.
  void spare(const struct stat& source, const struct stat& output) {
    source_ = source;
    output_ = output;
    spared_ = true;
  }

  // Claims the staging file (frontend/claim.h): creates it, or takes a stale
  // one, and holds an exclusive lock on it for the rest of the run: a second
  // run in the same directory waits here until the first is done. A symbolic
  // link, anything but a regular file, a file with a second link, a file of
  // another user, a file mounted at the name from elsewhere, or the file that
  // standard output writes to, at the name is refused and left alone
  // (staging_create); so is a file that is the source or the output under
  // another name (source_is_staging, output_is_staging). The locked file is
  // made private (mode 0600), emptied and owned (see io/owned_files.h).
  Failure open();

  // Empties the staging file and removes it while the lock is still held, then
  // closes it.
  void remove() { file_.remove(); }

 private:
  OwnedFile file_;
  struct stat source_ {};
  struct stat output_ {};
  bool spared_ = false;
};
