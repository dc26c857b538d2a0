// The output file's name: the source's, its extension replaced by ".mbx".
#pragma once

#include <cstddef>

// The derived name holds at most 255 bytes before its terminating NUL.
inline constexpr std::size_t kNameBufferSize = 256;

// Writes the source name with its extension replaced by ".mbx", or with ".mbx"
// appended where it has none, into name (kNameBufferSize bytes). Only a backslash
// separates directories, and the first character is never taken for a '.' or a
// backslash. Returns false, writing nothing, when the result would not fit.
bool make_output_name(const char* source_name, char* name);
