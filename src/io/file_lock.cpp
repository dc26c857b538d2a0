/*
 * Takes exclusive flock locks, by one try or by waiting, across signal interruptions.
 */
#include "io/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "io/interrupted.h"

bool lock_at_once(int fd, bool& busy) {
  busy = false;
  if (retry_interrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  // With any other errno busy stays false: a failure, not contention.
  busy = errno == EWOULDBLOCK;
  return false;
}

bool wait_for_lock(int fd, HeldSignals& held) {
  held.release();
  const int locked = retry_interrupted([fd] { return ::flock(fd, LOCK_EX); });
  // Reached on failure too, before the caller goes on.
  held.hold();
  return locked == 0;
}
