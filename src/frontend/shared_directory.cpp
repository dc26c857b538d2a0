#include "frontend/shared_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/file_identity.h"

namespace {

// The kernel's own limit on the links that one lookup follows.
constexpr int kMaxLinks = 40;

bool is_shared(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

// The rule for the link or file at path, which st describes. Where the
// directory cannot be looked at, the file is taken for another user's.
bool may_use(const char* path, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  char directory[PATH_MAX];
  struct stat dir {};
  if (!parent_directory(path, directory, sizeof directory) || ::stat(directory, &dir) != 0) return false;
  return !is_shared(dir) || st.st_uid == dir.st_uid;
}

// Puts the link's target in the place of the link at the front of what is left
// to walk, rest, whose part after the link starts at after (a slash, or its end).
bool take_target(const char* link, char (&rest)[PATH_MAX], const char* after) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  const std::size_t left = std::strlen(after);
  if (length <= 0 || static_cast<std::size_t>(length) + left >= sizeof target) return false;
  std::memcpy(target + length, after, left + 1);
  std::memcpy(rest, target, static_cast<std::size_t>(length) + left + 1);
  return true;
}

// Where a walk of rest, the name or a link's target, starts: at the root for
// one that begins with a slash, else in the directories walked so far.
std::size_t start_of(const char* rest, char (&path)[PATH_MAX], std::size_t walked) {
  if (rest[0] != '/') return walked;
  path[0] = '/';
  return 1;
}

// Puts the next component, from next, after the directories walked so far,
// path[0, walked), and sets end to where it ends in what is left to walk and
// length to the path's length with it. False where that does not fit.
bool put_component(char (&path)[PATH_MAX], std::size_t walked, const char* next, const char*& end,
                   std::size_t& length) {
  next += std::strspn(next, "/");
  end = next + std::strcspn(next, "/");
  length = walked;
  if (length > 0 && path[length - 1] != '/') path[length++] = '/';
  const auto part = static_cast<std::size_t>(end - next);
  if (length + part >= sizeof path) return false;
  std::memcpy(path + length, next, part);
  length += part;
  path[length] = '\0';
  return true;
}

}  // namespace

bool parent_directory(const char* path, char* directory, std::size_t size) {
  const char* slash = std::strrchr(path, '/');
  const char* from = ".";  // a name alone
  std::size_t length = 1;
  if (slash != nullptr) {
    from = path;
    length = static_cast<std::size_t>(slash - path);
    while (length > 0 && path[length - 1] == '/') --length;
    if (length == 0) length = 1;  // directly in the root: the path's own first slash
  }
  if (size == 0) return false;
  if (length >= size) {
    directory[0] = '\0';
    return false;
  }
  std::memcpy(directory, from, length);
  directory[length] = '\0';
  return true;
}

Reach follow_name(const char* name, char (&path)[PATH_MAX]) {
  // rest is what is still to walk; path holds, up to walked, the directories
  // walked so far, none of them a link, and after it the component looked at.
  char rest[PATH_MAX];
  if (std::strlen(name) >= sizeof rest) return Reach::refused;
  std::strcpy(rest, name);
  const char* next = rest;
  std::size_t walked = start_of(rest, path, 0);
  for (int links = 0;;) {
    const char* end = nullptr;
    std::size_t length = 0;
    if (!put_component(path, walked, next, end, length)) return Reach::refused;
    const bool last = end[std::strspn(end, "/")] == '\0';
    struct stat here {};
    if (::lstat(path, &here) != 0) return last && errno == ENOENT ? Reach::nothing : Reach::refused;
    if (S_ISLNK(here.st_mode)) {
      if (!may_use(path, here) || ++links > kMaxLinks || !take_target(path, rest, end)) return Reach::refused;
      next = rest;
      walked = start_of(rest, path, walked);
      continue;
    }
    if (last) return may_use(path, here) ? Reach::file : Reach::refused;
    walked = length;
    next = end;
  }
}

bool ends_at(const char (&path)[PATH_MAX], const struct stat& opened) {
  struct stat here {};
  return ::lstat(path, &here) == 0 && !S_ISLNK(here.st_mode) && same_file(here, opened) && may_use(path, here);
}
