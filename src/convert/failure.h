// The ways a conversion can fail after the output file exists. Stages return one of
// these as a value; main turns it into the single error line that it prints.
#pragma once

enum class Failure {
  none,
  source_invalid,  // the first chunk is no longer a separator line
  source_read,     // reading the source failed part way through
  staging_create,  // the staging file could not be created, locked or truncated
  staging_write,
  staging_read,
  output_write,  // a write, flush or close of the output failed
  console_write  // standard output failed; nothing more can be said there
};
