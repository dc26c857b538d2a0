// The exclusive flock lock that a run holds on each file it writes: two runs that
// write one output, or work in one directory, take turns.
#pragma once

#include "io/owned_files.h"

enum class Lock { taken, taken_after_wait, failed };

// Takes an exclusive lock on fd. A lock held elsewhere is waited for with the
// held signals let through: until the lock is this run's, the file is the other
// run's, and a signal must leave it alone. Only then may the caller own it.
Lock lock_exclusive(int fd, HeldSignals& held);
