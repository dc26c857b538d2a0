#include "frontend/shared_directory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel's own limit on the links that one lookup follows.
constexpr int kMaxLinks = 40;

constexpr int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool is_shared(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// Where a walk of what starts at rest begins: the root for a path that
// begins with a slash, else the working directory.
FileHandle start_of(const char* rest) {
  return FileHandle(::open(rest[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Puts the target of the link open as link in the place of the link at the
// front of what is left to walk, rest, whose part after the link starts at
// after (a slash, or its end).
bool take_target(int link, char (&rest)[PATH_MAX], const char* after) {
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(link, "", target, sizeof target);
  const std::size_t left = std::strlen(after);
  if (length <= 0 || static_cast<std::size_t>(length) + left >= sizeof target) return false;
  std::memcpy(target + length, after, left + 1);
  std::memcpy(rest, target, static_cast<std::size_t>(length) + left + 1);
  return true;
}

// True when directory is in /proc, whose links the kernel resolves itself.
bool in_proc(int directory) {
  struct statfs fs {};
  return ::fstatfs(directory, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

bool may_use(const struct stat& st, const struct stat& dir) {
  return st.st_uid == ::geteuid() || !is_shared(dir) || st.st_uid == dir.st_uid;
}

Reach walk_name(const char* name, bool follow, Place& place) {
  // rest is what is still to walk, from next on; directory is where the
  // component at next is looked up.
  char rest[PATH_MAX];
  if (std::strlen(name) >= sizeof rest) return Reach::refused;
  std::strcpy(rest, name);
  FileHandle directory = start_of(rest);
  const char* next = rest;
  for (int links = 0;;) {
    next += std::strspn(next, "/");
    const char* end = next + std::strcspn(next, "/");
    const auto length = static_cast<std::size_t>(end - next);
    const bool last = end[std::strspn(end, "/")] == '\0';
    struct stat dir {};
    if (!directory.is_open() || length == 0 || length > NAME_MAX || ::fstat(directory.get(), &dir) != 0) {
      return Reach::refused;
    }
    char component[NAME_MAX + 1];
    std::memcpy(component, next, length);
    component[length] = '\0';
    FileHandle here(::openat(directory.get(), component, kLookFlags));
    struct stat st {};
    if (!here.is_open()) {
      // Nothing there: only a last component, written with no slash after it,
      // may be created.
      if (!last || *end != '\0' || errno != ENOENT) return Reach::refused;
    } else if (::fstat(here.get(), &st) != 0) {
      return Reach::refused;
    } else if (S_ISLNK(st.st_mode) && (follow || !last)) {
      if (!may_use(st, dir) || ++links > kMaxLinks) return Reach::refused;
      if (last) place.through_final_link = true;
      if (!in_proc(directory.get())) {
        if (!take_target(here.get(), rest, end)) return Reach::refused;
        next = rest;
        if (rest[0] == '/') directory = start_of(rest);
        continue;
      }
      // A link of /proc's, as /dev/stdout leads to /proc/self/fd/1, names a
      // file that its text does not: "pipe:[1234]". The kernel follows it, in
      // a directory where no other user puts links.
      here = FileHandle(::openat(directory.get(), component, O_PATH | O_CLOEXEC));
      if (!here.is_open() || ::fstat(here.get(), &st) != 0) return Reach::refused;
    }
    if (here.is_open() && !last) {
      if (!S_ISDIR(st.st_mode)) return Reach::refused;
      directory = std::move(here);
      next = end;
      continue;
    }
    if (here.is_open() && !may_use(st, dir)) return Reach::refused;
    place.directory = std::move(directory);
    place.directory_stat = dir;
    std::memcpy(place.name, component, length + 1);
    place.file = std::move(here);
    place.file_stat = st;
    return place.file.is_open() ? Reach::file : Reach::nothing;
  }
}
