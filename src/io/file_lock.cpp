#include "io/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "io/interrupted.h"

Lock lock_exclusive(int fd, HeldSignals& held) {
  if (retry_interrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return Lock::taken;
  if (errno != EWOULDBLOCK) return Lock::failed;
  held.release();
  const int locked = retry_interrupted([fd] { return ::flock(fd, LOCK_EX); });
  held.hold();
  return locked == 0 ? Lock::taken_after_wait : Lock::failed;
}
