// How a file becomes the run's: the one protocol, for the output and the staging
// file alike, that finds the file by descriptors, judges it, opens or creates it,
// locks it, judges it again and empties it; and the rule on which of the run's
// files may be which.
#pragma once

#include <sys/stat.h>

#include "frontend/failure.h"
#include "io/owned_files.h"

enum class Role { source, output, staging };

// The run's files so far, for the rule: the source once it is open, the
// output once it is claimed; null before.
struct RunFiles {
  const struct stat* source = nullptr;
  const struct stat* output = nullptr;
};

// The failure of a file that would be two of the run's files at once: the
// source that is the working directory's staging file; an output that is the
// source, the staging file or the file that standard output writes to; a
// staging file that is the source, the output or standard output's file.
// Failure::none otherwise.
Failure misplaced(Role role, const struct stat& st, const RunFiles& files);

// How often in a row the run tries a name again that changed under it (taken
// between its walk and its create, or no longer leading to the file just
// locked) before it gives up: only a race with something that keeps changing
// the name runs out of tries.
inline constexpr int kOpenTries = 8;

// What tells the output's claim from the staging file's.
struct ClaimRules {
  Role role = Role::output;
  const char* name = nullptr;
  // The output's name is walked through its links; at the staging name a link
  // is found, and refused, never followed.
  bool follow = true;
  // O_WRONLY or O_RDWR.
  int access = O_WRONLY;
  // The mode (less the umask) of a file that the run creates.
  mode_t mode = 0600;
  // The staging file's rules: only a regular file of this user's, with no
  // other link, on the working directory's own mount (no bind mount of
  // another file at the name); it is made private (0600) once locked.
  bool private_scratch = false;
  // The failure for a file that is not the run's to take, or a name that
  // cannot be opened or created.
  Failure refused = Failure::output_cannot_open;
};

// Finds the file at rules.name (shared_directory.h), judges it by the fstat of
// the descriptor found (misplaced(), the rule on other users' files in shared
// directories and, for the staging file, the rules above), then opens it
// through that descriptor, or creates it by an exclusive create in the
// directory found, holds it in file, locks it (lock order: the caller claims
// the output first), judges it again and empties it. A file becomes the run's
// (owned, io/owned_files.h) only by this run's exclusive create, or once it
// has been judged, locked and emptied; a file refused before that is left
// exactly as it was. While another holder has the lock the file is that
// holder's, even one this run has just created, and neither a signal nor a
// failure touches it. A name that changes under the run is walked again, at
// most kOpenTries times in a row; a try in which the run waited for another
// holder's lock starts the count afresh, since that holder may have removed
// the file it leaves, and the runs that waited with this one then race to
// make the name anew. The ending signals are let through between tries and while a
// lock or a FIFO's reader is waited for. A regular file is owned on success;
// anything else (a device, a FIFO) is only held, and never truncated, locked
// or removed. Returns misplaced()'s failure or rules.refused when it does not
// succeed.
Failure claim(const ClaimRules& rules, const RunFiles& files, OwnedFile& file);
