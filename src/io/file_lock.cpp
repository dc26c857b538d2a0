/*
 * Tries the lock without waiting, waits only if another holder has it, and then checks the name
 * before refreshing st.
 */
#include "io/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "io/file_identity.h"
#include "io/interrupted.h"

namespace {

bool lock_exclusive(int fd, HeldSignals& held) {
  if (retry_interrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  held.release();
  const int locked = retry_interrupted([fd] { return ::flock(fd, LOCK_EX); });
  // Held again before the result is judged, on failure as on success.
  held.hold();
  return locked == 0;
}

}  // namespace

Lock lock_at_name(int fd, const char* name, bool follow, struct stat& st, HeldSignals& held) {
  if (!lock_exclusive(fd, held)) return Lock::failed;
  if (!name_leads_to(name, st, follow)) return Lock::name_moved;
  // A failed fstat leaves the caller's st unchanged.
  struct stat now {};
  if (::fstat(fd, &now) != 0) return Lock::failed;
  st = now;
  return Lock::held;
}
