// The output file: created, or emptied once it is known to be neither the source,
// the staging file nor standard output, and locked for the rest of the run.
#pragma once

#include <sys/stat.h>

#include "frontend/failure.h"
#include "io/owned_files.h"

// Claims the output (frontend/claim.h): its name is walked by descriptors,
// through this user's links, and it is created by an exclusive create where
// nothing stands at its end, or truncated once it is known to be neither the
// source nor the staging file of the working directory, under another name or
// link, nor the file that standard output writes to, whatever its kind, and
// only once it holds the output's lock, which it waits for while another run
// holds it. A new file gets the source's permission bits, less the umask, so
// a private mailbox stays private; one that exists keeps its own mode and
// owner. In a world-writable sticky directory a file of any kind, or a
// symbolic link on the way to it, that belongs neither to this user nor to
// the directory's owner is refused (output_cannot_open) and left as it is
// (frontend/shared_directory.h), and nothing is created through such a link.
// A device or a FIFO is only held, and is written to but never truncated,
// locked or removed. Returns Failure::output_cannot_open, output_is_source,
// output_is_staging or output_is_stdout when it does not succeed; a file that
// it created and that is still owned then goes with the other owned files.
Failure create_output(const char* name, const struct stat& source, OwnedFile& output);
