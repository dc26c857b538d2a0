// Which file a name or descriptor leads to: the checks that keep the run from
// overwriting what it reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// True when a and b describe the same file, whatever names or links led to it.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when st describes the very file that standard output writes to, of
// whatever kind; false where standard output is closed.
inline bool is_standard_output_file(const struct stat& st) {
  struct stat console {};
  return ::fstat(STDOUT_FILENO, &console) == 0 && same_file(st, console);
}

// True when name leads to the file that st describes: the name is still the
// file's that was opened, or checked, by it. A final symbolic link is followed
// only where follow is set. One stat call.
inline bool name_leads_to(const char* name, const struct stat& st, bool follow = false) {
  struct stat named {};
  return (follow ? ::stat(name, &named) : ::lstat(name, &named)) == 0 && same_file(named, st);
}
