// The walk of a name by descriptors, and the rule that keeps another user's links
// and files out of the output's way in a world-writable sticky directory, as /tmp
// is. The kernel has the same rules (fs.protected_symlinks, protected_fifos,
// protected_regular), but they are off on many containers and older systems, and
// the last two do not apply to a file that exists, which the output is opened
// as: so the run applies them itself, for every user, root included.
#pragma once

#include <sys/stat.h>

#include <climits>

#include "io/file_handle.h"

// Where a name ends: the directory that holds its last component, open
// (O_PATH) as directory, that component, and the file that stands there, if
// one does, open (O_PATH | O_NOFOLLOW) as file and described by its own fstat.
// Every check on what the name leads to is made on these descriptors, and the
// file is created, reopened and removed relative to directory: what was judged
// is what is used, whatever is put at any name of the path meanwhile, and at
// any depth of the working directory.
struct Place {
  FileHandle directory;
  char name[NAME_MAX + 1] = {};
  FileHandle file;
  struct stat file_stat {};
  // Set where the name's own last component was a symbolic link, which the
  // walk followed: the file is found under another name than the one given.
  bool through_final_link = false;
  // Set where that link was one of /proc's (as /dev/fd/5 leads to): the file
  // is an open file of the kernel's naming, and name in directory is the link
  // itself, not a name of the file's own.
  bool through_proc_link = false;
};

enum class Reach { nothing, file, refused };

// Walks name one component at a time, from the working directory, or from the
// root for a name that begins with a slash, as the kernel would, into place.
// A symbolic link is judged by the fstat of its own descriptor and read
// through it, so that the link judged is the link followed; with follow unset,
// a link at the end is not followed but found, as a file of its own kind.
// The rule applies to each link on the way and to the file at the end: in a
// world-writable sticky directory, a link or a file of any kind that belongs
// neither to this user nor to the directory's owner is another user's, and is
// refused without being followed or opened for reading or writing, and so is
// a regular file there with a second link, whoever owns it. Reach::file
// where a file stands at the end, Reach::nothing where nothing does yet (the
// last component may then be created in place.directory). A name that cannot be
// walked to its last component (a missing directory, one that cannot be
// searched, more than 40 links, an expansion longer than PATH_MAX, a
// component longer than NAME_MAX) is refused too: an open would fail as well.
Reach walk_name(const char* name, bool follow, Place& place);
