/*
 * Turns a Failure into the pieces of its error line without knowing the actual file names: Named
 * only says which name belongs between text and rest, and report() in quormig.cpp looks it up and
 * prints the three in order. For output_is_source and an output called a.mbx, that gives "ERROR:
 * output file a.mbx is the source file itself".
 */
#include "frontend/failure_lines.h"

namespace {

constexpr char kUsage[] =
    "Usage: QUORMIG infile.i\n"
    "\"infile.i\" may be a .i or .o Quorvel mailbox or folder file\n";

}  // namespace

FailureLine line_for(Failure failure) {
  switch (failure) {
    case Failure::usage:
      return {kUsage, Named::nothing, nullptr};
    case Failure::source_is_stdout:
      return {"ERROR: file ", Named::source, " is the standard output\n"};
    case Failure::source_cannot_open:
      return {"ERROR: file ", Named::source, " does not exist\n"};
    case Failure::source_invalid:
      return {"ERROR: ", Named::source, " is not a valid Quorvel inbox or outbox file!\n"};
    // The one name slot is taken by the source, so the staging name is spelled out here and must
    // be kept in step with kStagingName.
    case Failure::source_is_staging:
      return {"ERROR: file ", Named::source, " is the staging file mboxtmp.~~~ of this directory\n"};
    case Failure::output_name_too_long:
      return {"ERROR: output file name for ", Named::source, " is too long\n"};
    case Failure::output_cannot_open:
      return {"ERROR: file ", Named::output, " could not be opened for writing\n"};
    case Failure::output_is_source:
      return {"ERROR: output file ", Named::output, " is the source file itself\n"};
    case Failure::output_is_staging:
      return {"ERROR: output file ", Named::output, " is the staging file mboxtmp.~~~ of this directory\n"};
    case Failure::output_is_stdout:
      return {"ERROR: output file ", Named::output, " is the standard output\n"};
    case Failure::source_read:
      return {"ERROR: file ", Named::source, " could not be read\n"};
    case Failure::staging_create:
      return {"ERROR: staging file ", Named::staging, " could not be created\n"};
    // Also reported when the close fails, or when the output's name no longer leads to the file
    // written.
    case Failure::output_write:
      return {"ERROR: file ", Named::output, " could not be written\n"};
    case Failure::none:
    case Failure::console_write:
      break;
  }
  // The null text is what report() tests for to print nothing.
  return {nullptr, Named::nothing, nullptr};
}
