// The ways a run can fail, from a wrong command line to a failed write at the
// end. Every stage returns one of these as a value; main turns it into the single
// error line that it prints (frontend/failure_lines.h), after it has removed what
// the run made. The conversion's own failures come in as ConversionFailure, which
// failure_of maps onto this list.
#pragma once

#include "convert/failure.h"

// [[nodiscard]]: a stage's result that is dropped is a failure that goes unreported.
// Kept out of clang-format, which in version 14 takes an attribute on an
// enumeration for the start of a braced initializer.
// clang-format off
enum class [[nodiscard]] Failure {
  none,
  usage,                 // not exactly one argument
  source_is_stdout,      // standard output is the file of an argument, so nothing may be printed there
  source_cannot_open,    // the source is missing, or cannot be opened (no permission, say)
  source_invalid,        // its first chunk is not a separator line, or no longer is
  source_is_staging,     // the source is this directory's staging file, found so at either end
  output_name_too_long,  // the derived output name does not fit
  output_cannot_open,    // the output cannot be created, opened or emptied
  output_is_source,      // the output name leads to the source itself
  output_is_staging,     // the output is this directory's staging file, found so at either end
  output_is_stdout,      // the output is the file that standard output writes to, whatever its kind
  source_read,           // reading the source failed part way through, or it changed while it was read
  staging_create,        // the staging file could not be created, locked or emptied, or is not this run's to take
  output_write,  // a write, flush or close of the output failed
  console_write  // standard output failed; nothing more can be said there
};
// clang-format on

// The run's failure for the conversion's.
inline Failure failure_of(ConversionFailure failure) {
  switch (failure) {
    case ConversionFailure::none:
      break;
    case ConversionFailure::source_read:
      return Failure::source_read;
    case ConversionFailure::source_invalid:
      return Failure::source_invalid;
    case ConversionFailure::output_write:
      return Failure::output_write;
    case ConversionFailure::console_write:
      return Failure::console_write;
  }
  return Failure::none;
}
