// The exclusive flock lock that a run holds on each file it writes: two runs that
// write one output, or work in one directory, take turns.
#pragma once

#include "io/signals.h"

// Takes an exclusive lock on the open file fd if no one else holds one; busy
// is set when another holder does, and the lock is then to be waited for.
bool lock_at_once(int fd, bool& busy);

// Waits for the lock on fd with the held signals let through. Until the lock
// is this run's, the file is the other holder's: the caller has made it none
// of the run's before, so that neither a signal nor a failure may remove it.
bool wait_for_lock(int fd, HeldSignals& held);
