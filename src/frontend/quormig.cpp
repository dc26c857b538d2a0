// quormig: converts one mailbox file of the Quorvel mail program, an inbox (".i")
// or an outbox (".o"), into an mbox file named after it with the extension ".mbx".
//
// main runs the stages in order. Each stage either passes or returns the Failure
// that ends the run; main then removes what the run made, prints that failure's
// one line, and ends with status 1. Every message goes to standard output,
// but for the one that says standard output is the file of an argument.

#include <sys/stat.h>
#include <unistd.h>

#include "convert/conversion.h"
#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "frontend/claim.h"
#include "frontend/failure.h"
#include "frontend/failure_lines.h"
#include "frontend/output_file.h"
#include "frontend/output_name.h"
#include "frontend/source_file.h"
#include "frontend/staging_file.h"
#include "io/console.h"
#include "io/file_handle.h"
#include "io/file_identity.h"
#include "io/owned_files.h"
#include "io/signals.h"
#include "io/source_feed.h"

const char* const banner = "QUORVEL to MBOX file converter 1.0";

namespace {

// The blocks are large (see their sizes), so they live in static storage rather
// than on the stack. The validity test and the conversion read the source one
// after the other, so they share the input block.
unsigned char input_block[kInputBlockSize];
unsigned char output_buffer[kOutputBufferSize];

// What the stages open and create, and what the cleanup must undo.
struct Run {
  const char* source_name = nullptr;
  FileHandle source;
  struct stat source_stat {};
  char output_name[kNameBufferSize] = {};
  // Once it exists, a regular output is owned (io/owned_files.h): status 1
  // means that the run left no converted file, so an output that is
  // incomplete, or whose completion could not be reported, is emptied and
  // removed. A device named by a link is only held, and left as it was.
  OwnedFile output;
  struct stat output_stat {};
  // Set for a regular output on which reserving disk room ahead of the writes
  // pays (reserve_pays), which then has it reserved.
  bool reserves_room = false;
  StagingFile staging;
};

void report(Console& console, Failure failure, const Run& run) {
  const FailureLine line = line_for(failure);
  if (line.text == nullptr) return;
  const char* name = nullptr;
  switch (line.name) {
    case Named::nothing:
      break;
    case Named::source:
      name = run.source_name;
      break;
    case Named::output:
      name = run.output_name;
      break;
    case Named::staging:
      name = kStagingName;
      break;
  }
  // The run ends with status 1 whether or not this line could be shown.
  (void)console.error(line.text, name, line.rest);
}

// The source stage, on the source that main opened: it must begin with a
// separator line. It is then opened again, so that the conversion starts at its
// first byte, and it must not be this directory's staging file, which the run
// empties when it takes it.
Failure check_source(Run& run) {
  {
    SourceFeed first(run.source.get(), input_block, sizeof input_block);
    if (!is_valid_source(first)) return Failure::source_invalid;
  }
  if (Failure failed = open_source(run.source_name, run.source); failed != Failure::none) return failed;
  if (::fstat(run.source.get(), &run.source_stat) != 0) return Failure::source_cannot_open;
  RunFiles files;
  return misplaced(Role::source, run.source_stat, files);
}

// The output stage: the name is derived and shown, then the file is created.
Failure open_output(Run& run, Console& console) {
  if (!make_output_name(run.source_name, run.output_name)) return Failure::output_name_too_long;
  if (!console.message("Output file name: ", run.output_name, "\n")) return Failure::console_write;
  if (Failure failed = create_output(run.output_name, run.source_stat, run.output); failed != Failure::none) {
    return failed;
  }
  if (::fstat(run.output.get(), &run.output_stat) != 0) return Failure::output_cannot_open;
  run.staging.spare(run.source_stat, run.output_stat);
  run.reserves_room = S_ISREG(run.output_stat.st_mode) && reserve_pays(run.output.get());
  return Failure::none;
}

// The conversion stage. The first separator line's dot shows before the staging
// file is taken, which waits while another run works in this directory.
Failure convert(Run& run, BufferedWriter& writer, Console& console) {
  // For a mailbox of real mail the output is a little smaller than the source.
  if (run.reserves_room) writer.set_reserve_limit(run.source_stat.st_size, kReserveStep);
  SourceFeed input(run.source.get(), input_block, sizeof input_block);
  if (const auto failed = begin_mailbox(input, console); failed != ConversionFailure::none) return failure_of(failed);
  if (Failure failed = run.staging.open(); failed != Failure::none) return failed;
  return failure_of(convert_mailbox(input, writer, console));
}

// The finish stage. The staging file goes, room reserved for the output and not
// used is given back, and the output is closed with its close checked, since
// that is where a delayed write error can still appear. "Done." then names a
// file that holds the conversion, so the output's name, through a final link,
// must still lead to the file written: one removed or replaced meanwhile fails
// the run. From there on a signal waits until the run has ended, so that a run
// that prints "Done." ends with status 0 and its output in place; a "Done."
// that cannot be written fails the run, which then removes the output, as
// status 1 promises.
Failure finish(Run& run, BufferedWriter& writer, Console& console) {
  run.staging.remove();
  run.source = FileHandle();
  if (!writer.release_unused_room()) return Failure::output_write;
  if (!run.output.close()) return Failure::output_write;
  if (!name_leads_to(run.output_name, run.output_stat, true)) return Failure::output_write;
  hold_ending_signals_to_the_end();
  if (!console.message("\nDone. File ", run.output_name, " written.\n")) return Failure::console_write;
  run.output.keep();
  return Failure::none;
}

// The stages in order, after the source's first open, whose result opened is;
// the first failure ends the run.
Failure run_stages(int argc, char** argv, Run& run, Console& console, Failure opened) {
  if (argc != 2) return Failure::usage;
  run.source_name = argv[1];
  if (opened != Failure::none) return opened;
  if (Failure failed = check_source(run); failed != Failure::none) return failed;
  if (Failure failed = open_output(run, console); failed != Failure::none) return failed;
  BufferedWriter writer(run.output.get(), output_buffer, sizeof output_buffer);
  if (Failure failed = convert(run, writer, console); failed != Failure::none) return failed;
  return finish(run, writer, console);
}

// The argument whose file standard output writes to, or null. The source, once
// open, is compared by its descriptor; an argument that the run never opens
// (any of two or more, or a source that could not be opened) by its name.
const char* argument_on_standard_output(int argc, char** argv, const FileHandle& source) {
  if (source.is_open()) return is_standard_output_source(source) ? argv[1] : nullptr;
  for (int i = 1; i < argc; ++i) {
    if (is_standard_output(argv[i])) return argv[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is created: a closed pipe on standard output or a file-size
  // limit must show up as a failed write that the run cleans up after, and an
  // interrupted run must leave nothing of its own behind.
  handle_signals();

  Run run;
  // The source is opened before anything is printed, so that standard output
  // is compared with the file that the run reads, not with whatever its name
  // leads to a moment earlier.
  const Failure opened = argc == 2 ? open_source(argv[1], run.source) : Failure::none;
  // A standard output that is the file of an argument would take the
  // console's lines into it, the usage text too: nothing is printed there, not
  // even the title line, and standard error, the one place left, says why.
  if (const char* argument = argument_on_standard_output(argc, argv, run.source); argument != nullptr) {
    run.source_name = argument;
    Console errors(STDERR_FILENO);
    report(errors, Failure::source_is_stdout, run);
    return 1;
  }

  Console console(STDOUT_FILENO);
  if (!console.message(banner, nullptr, "\n")) return 1;
  const Failure failure = run_stages(argc, argv, run, console, opened);
  if (failure == Failure::none) return 0;
  // What the run made goes before the error line is printed: a console that
  // blocks, or never takes the line, must not keep a partial output on disk.
  run.output.remove();
  run.staging.remove();
  report(console, failure, run);
  return 1;
}
