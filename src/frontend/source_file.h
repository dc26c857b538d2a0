// Opening the source: only a file that can be read twice from its first byte
// qualifies, since the validity test reads its start before the conversion does.
#pragma once

#include "frontend/failure.h"
#include "io/file_handle.h"

// Opens name for reading into source, closing what source held first, so that
// opening the source again needs no second descriptor. A FIFO or a socket is
// refused as source_invalid, without waiting for a writer to come: neither can
// be read from its start a second time. Otherwise a name that cannot be opened
// is source_cannot_open.
Failure open_source(const char* name, FileHandle& source);

// True when standard output is the very file that name leads to, whatever
// links lead there: the console's lines would then be written into the source.
bool is_standard_output(const char* name);

// The same for the source once it is open: the file that the run reads is
// compared, not whatever its name leads to by then. False for descriptor 1
// itself, which a file gets only where standard output is closed.
bool is_standard_output_source(const FileHandle& source);
