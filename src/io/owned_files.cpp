#include "io/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "io/file_identity.h"

namespace {

// The handler may run between any two instructions of the code that fills
// these in, so each field is a lock-free atomic, and a slot counts as empty
// while fd is -1: own_file sets the name first and the descriptor last.
struct Slot {
  std::atomic<int> fd{-1};
  std::atomic<const char*> name{nullptr};
  std::atomic<dev_t> device{0};
  std::atomic<ino_t> inode{0};
  std::atomic<bool> duplicate{false};  // fd is close_owned's copy, to be closed here
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free &&
              std::atomic<dev_t>::is_always_lock_free && std::atomic<ino_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

Slot slots[2];

Slot& slot_for(Owned which) { return slots[which == Owned::output ? 0 : 1]; }

}  // namespace

void own_file(Owned which, int fd, const char* name, const struct stat& st) {
  Slot& slot = slot_for(which);
  slot.name = name;
  slot.device = st.st_dev;
  slot.inode = st.st_ino;
  slot.fd = fd;
}

void disown_file(Owned which) {
  Slot& slot = slot_for(which);
  const int fd = slot.fd.exchange(-1);
  slot.name = nullptr;
  if (slot.duplicate.exchange(false) && fd >= 0) ::close(fd);
}

void remove_owned(Owned which) {
  const Slot& slot = slot_for(which);
  const int fd = slot.fd;
  if (fd >= 0) {
    // A file that cannot be emptied still loses its name.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    const char* name = slot.name;
    if (name != nullptr && name_leads_to(name, slot.device, slot.inode)) ::unlink(name);
  }
  disown_file(which);
}

void remove_owned_files() {
  remove_owned(Owned::output);
  remove_owned(Owned::staging);
}

bool close_owned(Owned which, FileHandle& file) {
  Slot& slot = slot_for(which);
  if (slot.fd != file.get()) return file.close();
  // F_DUPFD_CLOEXEC, as every other descriptor of the run is close-on-exec.
  const int copy = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  slot.duplicate = true;
  slot.fd = copy;
  return file.close();
}
