// The output name stage: derives the output file's name from the source's and
// creates the output file, without ever truncating the source.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "convert/failure.h"
#include "io/file_handle.h"
#include "io/file_identity.h"

// The derived name holds at most 255 bytes before its terminating NUL.
inline constexpr std::size_t kNameBufferSize = 256;

// Writes the source name with its extension replaced by ".mbx", or with ".mbx"
// appended where it has none, into name (kNameBufferSize bytes). Only a backslash
// separates directories, and the first character is never taken for a '.' or a
// backslash. Returns false, writing nothing, when the result would not fit.
bool make_output_name(const char* source_name, char* name);

// Creates the output file, or truncates an existing one, but only after checking
// that it is not the source itself under another name or link. Returns
// Failure::output_cannot_open or Failure::output_is_source, leaving output
// closed, when it does not.
Failure create_output(const char* name, const struct stat& source, FileHandle& output);
