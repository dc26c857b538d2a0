#include "io/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file_identity.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free &&
              std::atomic<dev_t>::is_always_lock_free && std::atomic<ino_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<OwnedFile*>::is_always_lock_free);

// Every OwnedFile alive, in the order they were made, linked through next_. A
// link changes by one store, so the handler sees the list whole before or after.
std::atomic<OwnedFile*> first_owner{nullptr};

}  // namespace

OwnedFile::OwnedFile() {
  std::atomic<OwnedFile*>* link = &first_owner;
  while (OwnedFile* owner = link->load()) link = &owner->next_;
  link->store(this);
}

OwnedFile::~OwnedFile() {
  remove();
  std::atomic<OwnedFile*>* link = &first_owner;
  while (link->load() != this) link = &link->load()->next_;
  link->store(next_.load());
}

void OwnedFile::hold(FileHandle file) {
  remove();
  file_ = std::move(file);
}

void OwnedFile::own(const char* name, const struct stat& st) {
  view_.fd = -1;
  view_.name = name;
  view_.device = st.st_dev;
  view_.inode = st.st_ino;
  view_.fd = file_.get();
}

void OwnedFile::own_again() {
  if (view_.name != nullptr) view_.fd = file_.get();
}

void OwnedFile::forget() {
  const int fd = view_.fd.exchange(-1);
  view_.name = nullptr;
  if (view_.duplicate.exchange(false) && fd >= 0) ::close(fd);
}

bool OwnedFile::close() {
  if (!is_owned()) return file_.close();
  // F_DUPFD_CLOEXEC, as every other descriptor of the run is close-on-exec.
  const int copy = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  view_.duplicate = true;
  view_.fd = copy;
  return file_.close();
}

void OwnedFile::keep() {
  forget();
  file_ = FileHandle();
}

void OwnedFile::remove_owned() {
  const int fd = view_.fd;
  if (fd >= 0) {
    // A file that cannot be emptied still loses its name.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    const char* name = view_.name;
    if (name != nullptr && name_leads_to(name, view_.device, view_.inode)) ::unlink(name);
  }
  forget();
}

void OwnedFile::remove() {
  remove_owned();
  file_ = FileHandle();
}

void OwnedFile::remove_unexamined(const char* name) {
  forget();
  ::unlink(name);
  file_ = FileHandle();
}

void OwnedFile::remove_all() {
  for (OwnedFile* owner = first_owner; owner != nullptr; owner = owner->next_) owner->remove_owned();
}
