#include "io/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<dev_t>::is_always_lock_free &&
              std::atomic<ino_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<OwnedFile*>::is_always_lock_free);

// Every OwnedFile alive, in the order they were made, linked through next_. A
// link changes by one store, so the handler sees the list whole before or after.
std::atomic<OwnedFile*> first_owner{nullptr};

// True when name in the directory open as directory is, itself and not
// through a link, the file of device dev and inode ino. One fstatat call:
// safe in a signal handler, and at any depth, since no path is built.
bool named_in(int directory, const char* name, dev_t dev, ino_t ino) {
  struct stat named {};
  return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == dev && named.st_ino == ino;
}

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

void OwnedFile::hold(FileHandle file, FileHandle directory, const char* name) {
  remove();
  file_ = std::move(file);
  directory_ = std::move(directory);
  const std::size_t length = std::strlen(name);
  const std::size_t kept = length < sizeof name_ ? length : sizeof name_ - 1;
  std::memcpy(name_, name, kept);
  name_[kept] = '\0';
}

void OwnedFile::own(const struct stat& st, bool keep_name) {
  view_.fd = -1;
  view_.directory = keep_name ? -1 : directory_.get();
  view_.device = st.st_dev;
  view_.inode = st.st_ino;
  view_.fd = file_.get();
}

bool OwnedFile::still_named(const struct stat& st) const {
  return !directory_.is_open() || named_in(directory_.get(), name_, st.st_dev, st.st_ino);
}

void OwnedFile::forget() {
  const int fd = view_.fd.exchange(-1);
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
    const int directory = view_.directory;
    if (directory >= 0 && named_in(directory, name_, view_.device, view_.inode)) ::unlinkat(directory, name_, 0);
  }
  forget();
}

void OwnedFile::remove() {
  remove_owned();
  file_ = FileHandle();
}

void OwnedFile::remove_unexamined() {
  forget();
  if (directory_.is_open()) ::unlinkat(directory_.get(), name_, 0);
  file_ = FileHandle();
}

void OwnedFile::remove_all() {
  for (OwnedFile* owner = first_owner; owner != nullptr; owner = owner->next_) owner->remove_owned();
}
