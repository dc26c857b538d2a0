// The exclusive flock lock that a run holds on each file it writes: two runs that
// write one output, or work in one directory, take turns.
#pragma once

#include <sys/stat.h>

#include "io/owned_files.h"
#include "io/signals.h"

enum class Lock { held, name_moved, failed };

// Takes an exclusive lock on file, opened by name and described by st. A lock
// held elsewhere is waited for with the held signals let through: until the
// lock is this run's, the file is the other holder's, and neither a signal nor
// a failure may remove it. So a file that the run owns, as one it has just
// created, is disowned before the wait, and owned again only once the lock is
// held and the name still leads to it; a wait that fails leaves it disowned.
// Between the open and the lock, whether it came at once or after a wait,
// another run may have written the file, removed it or put a new one at its
// name: so once the lock is held, the name must still lead to the locked file
// (a final symbolic link followed where follow is set), else name_moved, and
// the name is to be opened again; and st is read again, for the caller to
// judge the file by before emptying it.
Lock lock_at_name(OwnedFile& file, const char* name, bool follow, struct stat& st, HeldSignals& held);
