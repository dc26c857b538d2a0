// The ways the conversion can fail: reading the source, finding it no longer
// valid, writing the output, writing the console. The front end maps each onto
// its own list of failures and their lines (frontend/failure.h).
#pragma once

// [[nodiscard]]: a result that is dropped is a failure that goes unreported.
// Kept out of clang-format, which in version 14 takes an attribute on an
// enumeration for the start of a braced initializer.
// clang-format off
enum class [[nodiscard]] ConversionFailure {
  none,
  source_read,     // reading the source failed part way through, or it changed while it was read
  source_invalid,  // its first chunk is no longer a separator line
  output_write,    // a write or flush of the output failed
  console_write    // standard output failed; nothing more can be said there
};
// clang-format on
