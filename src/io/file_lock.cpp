#include "io/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "io/file_identity.h"
#include "io/interrupted.h"

namespace {

// waited is set when another holder had the lock first.
bool lock_exclusive(OwnedFile& file, HeldSignals& held, bool& waited) {
  const int fd = file.get();
  if (retry_interrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  waited = true;
  file.disown();
  held.release();
  const int locked = retry_interrupted([fd] { return ::flock(fd, LOCK_EX); });
  held.hold();
  return locked == 0;
}

}  // namespace

Lock lock_at_name(OwnedFile& file, const char* name, bool follow, struct stat& st, HeldSignals& held) {
  const bool owned = file.is_owned();
  bool waited = false;
  if (!lock_exclusive(file, held, waited)) return Lock::failed;
  if (!name_leads_to(name, st, follow)) return Lock::name_moved;
  if (owned && waited) file.own_again();
  struct stat now {};
  if (::fstat(file.get(), &now) != 0) return Lock::failed;
  st = now;
  return Lock::held;
}
