// The rule that keeps another user's links and files out of the output's way in
// a world-writable sticky directory, as /tmp is. The kernel has the same rules
// (fs.protected_symlinks, protected_fifos, protected_regular), but they are off
// on many containers and older systems, and the last two do not apply to a file
// that exists, which the output is opened as: so the run applies them itself,
// for every user, root included.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstddef>

// The directory that holds the last component of path, which ends in a name,
// not in a slash: "." for a name alone, "/" for a name directly in the root,
// and otherwise the path up to its last slash, "/a/b" for "/a/b/x.mbx". False,
// with directory empty, where that does not fit in size bytes.
bool parent_directory(const char* path, char* directory, std::size_t size);

enum class Reach { nothing, file, refused };

// Follows name as the kernel would, one component at a time, and applies the
// rule to each symbolic link on the way and to the file at the end: in a
// world-writable sticky directory, a link or a file of any kind that belongs
// neither to this user nor to the directory's owner is another user's, and is
// refused without being followed or opened. Otherwise path is set to where the
// name ends, a path that no link of the name's leads through: Reach::file
// where a file stands there, Reach::nothing where nothing does yet.
// A name that cannot be followed to its last component (a missing directory,
// one that cannot be searched, too many links) is refused too: the open would
// fail as well.
Reach follow_name(const char* name, char (&path)[PATH_MAX]);

// After the open, whatever was put at the name meanwhile: true when path, as
// follow_name set it, is no link but the very file that opened describes, and
// the rule lets it be used.
bool ends_at(const char (&path)[PATH_MAX], const struct stat& opened);
