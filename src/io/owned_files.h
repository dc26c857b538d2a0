// The files this run has made its own, kept where a signal handler can reach them:
// the output once it is locked and emptied; the staging file from the moment this
// run creates it, or once it is locked where it was there already. The failure
// path and the signal handler (io/signals.h) remove them with the same few
// async-signal-safe calls, so that no partial content outlives the run.
#pragma once

#include <sys/stat.h>

#include "io/file_handle.h"

enum class Owned { output, staging };

// Records the regular file fd, reached by name and described by st, as this
// run's. name must stay valid until the file is disowned or removed.
void own_file(Owned which, int fd, const char* name, const struct stat& st);

// Forgets the file, which is finished; closes the duplicate that close_owned
// may have left in its place.
void disown_file(Owned which);

// Empties the owned file through its descriptor, then removes its name if the
// name still leads to that very file, and forgets it: so a second hard link, or
// a name that could not be removed, keeps no partial content, and a file that
// another run or a user has since put at the name is left alone. Only
// async-signal-safe calls, and none that the emptying depends on: the file's
// identity was taken when it was owned.
void remove_owned(Owned which);

// remove_owned for every owned file: the failure path and the signal handler
// both end here.
void remove_owned_files();

// Closes file, checking the close, while a duplicate of its descriptor stays
// owned in its place: an error that shows only at the close can still empty
// the file, and the file's lock stays held until it is disowned.
[[nodiscard]] bool close_owned(Owned which, FileHandle& file);
