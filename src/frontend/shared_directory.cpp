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

// The rule, for the file or link st in the directory dir; in such a directory
// a regular file with a second link is refused too, whoever owns it.
bool may_use(const struct stat& st, const struct stat& dir) {
  if (!is_shared(dir)) return true;
  // A second name of a regular file there may be another user's hard link to
  // a file of this user's, which the kernel lets anyone make where
  // fs.protected_hardlinks is off: the owner tells nothing about who put it.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return false;
  return st.st_uid == ::geteuid() || st.st_uid == dir.st_uid;
}

// A walk in progress: rest is what is still to walk, from next on;
// directory is where the component at next is looked up, and dir its state;
// component is that component, end where it ends in rest, last whether
// nothing but slashes follows it.
struct Walk {
  char rest[PATH_MAX] = {};
  const char* next = rest;
  FileHandle directory;
  struct stat dir {};
  int links = 0;
  char component[NAME_MAX + 1] = {};
  const char* end = nullptr;
  bool last = false;
};

// Takes the next component of what is left to walk, past any slashes. False
// for none, or one longer than NAME_MAX.
bool next_component(Walk& walk) {
  walk.next += std::strspn(walk.next, "/");
  walk.end = walk.next + std::strcspn(walk.next, "/");
  walk.last = walk.end[std::strspn(walk.end, "/")] == '\0';
  const auto length = static_cast<std::size_t>(walk.end - walk.next);
  if (length == 0 || length > NAME_MAX) return false;
  std::memcpy(walk.component, walk.next, length);
  walk.component[length] = '\0';
  return true;
}

enum class Link { walked, opened, refused };

// The link open as here, the walk's component: its target is put in its
// place at the front of what is left to walk (Link::walked). A link of
// /proc's, as /dev/stdout leads to /proc/self/fd/1, names a file that its text
// does not ("pipe:[1234]"): the kernel follows it, in a directory where no
// other user puts links, and here and st are then what it leads to
// (Link::opened).
Link follow_link(Walk& walk, FileHandle& here, struct stat& st) {
  if (!in_proc(walk.directory.get())) {
    if (!take_target(here.get(), walk.rest, walk.end)) return Link::refused;
    walk.next = walk.rest;
    if (walk.rest[0] == '/') walk.directory = start_of(walk.rest);
    return Link::walked;
  }
  here = FileHandle(::openat(walk.directory.get(), walk.component, O_PATH | O_CLOEXEC));
  return here.is_open() && ::fstat(here.get(), &st) == 0 ? Link::opened : Link::refused;
}

// The end of the walk: the last component, in its directory, and the file
// found there (here, st), or none.
Reach settle(Walk& walk, Place& place, FileHandle& here, const struct stat& st) {
  place.directory = std::move(walk.directory);
  std::strcpy(place.name, walk.component);
  place.file = std::move(here);
  place.file_stat = st;
  return place.file.is_open() ? Reach::file : Reach::nothing;
}

// The walk's step into what it found at its component, here (st): a link is
// followed, a directory entered, a file at the end judged. False once the
// walk has ended, with reach set.
bool step_into(Walk& walk, bool follow, Place& place, FileHandle& here, struct stat& st, Reach& reach) {
  reach = Reach::refused;
  if (S_ISLNK(st.st_mode) && (follow || !walk.last)) {
    if (!may_use(st, walk.dir) || ++walk.links > kMaxLinks) return false;
    if (walk.last) place.through_final_link = true;
    const Link link = follow_link(walk, here, st);
    if (link == Link::refused) return false;
    if (link == Link::walked) return true;
    // Link::opened: the kernel followed a link of /proc's; noted where that
    // link was the last component.
    place.through_proc_link = walk.last;
  }
  if (walk.last) {
    // A name that ends in a slash must end at a directory: "file/" is
    // refused, as the kernel refuses it.
    const bool slash_fits = *walk.end == '\0' || S_ISDIR(st.st_mode);
    if (slash_fits && may_use(st, walk.dir)) reach = settle(walk, place, here, st);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  walk.directory = std::move(here);
  walk.next = walk.end;
  return true;
}

// One component of the walk; false once the walk has ended, with reach set.
bool step(Walk& walk, bool follow, Place& place, Reach& reach) {
  reach = Reach::refused;
  if (!next_component(walk) || !walk.directory.is_open() || ::fstat(walk.directory.get(), &walk.dir) != 0) {
    return false;
  }
  FileHandle here(::openat(walk.directory.get(), walk.component, kLookFlags));
  struct stat st {};
  if (!here.is_open()) {
    // Nothing there: only a last component, written with no slash after it,
    // may be created.
    if (walk.last && *walk.end == '\0' && errno == ENOENT) reach = settle(walk, place, here, st);
    return false;
  }
  if (::fstat(here.get(), &st) != 0) return false;
  return step_into(walk, follow, place, here, st, reach);
}

}  // namespace

Reach walk_name(const char* name, bool follow, Place& place) {
  Walk walk;
  if (std::strlen(name) >= sizeof walk.rest) return Reach::refused;
  std::strcpy(walk.rest, name);
  walk.directory = start_of(walk.rest);
  Reach reach = Reach::refused;
  while (step(walk, follow, place, reach)) {
  }
  return reach;
}
