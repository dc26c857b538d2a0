// quormig: converts one mailbox file of the Quorvel mail program, an inbox (".i")
// or an outbox (".o"), into an mbox file named after it with the extension ".mbx".
//
// main runs the stages in order. Each stage either passes or prints one message,
// cleans up what the run created, and ends the run with status 1. Every message
// goes to standard output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "convert/chunk_reader.h"
#include "io/console.h"
#include "convert/failure.h"
#include "io/file_handle.h"
#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "convert/staging.h"
#include "frontend/output_name.h"

const char* const banner = "QUORVEL to MBOX file converter 1.0";

namespace {

// The blocks are large (see their sizes), so they live in static storage rather
// than on the stack. The validity test and the conversion read the source one
// after the other, so they share the input block.
unsigned char input_block[kInputBlockSize];
unsigned char staging_window[kStagingWindowSize];
unsigned char output_buffer[kOutputBufferSize];

constexpr char kUsage[] =
    "Usage: QUORMIG infile.i\n"
    "\"infile.i\" may be a .i or .o Quorvel mailbox or folder file\n";

FileHandle open_source(const char* name) { return FileHandle(::open(name, O_RDONLY | O_CLOEXEC)); }

void report(Console& console, Failure failure, const char* source_name, const char* output_name) {
  switch (failure) {
    case Failure::source_invalid:
      console.error("ERROR: ", source_name, " is not a valid Quorvel inbox or outbox file!\n");
      break;
    case Failure::source_read:
      console.error("ERROR: file ", source_name, " could not be read\n");
      break;
    case Failure::staging_create:
      console.error("ERROR: staging file ", kStagingName, " could not be created\n");
      break;
    case Failure::staging_write:
      console.error("ERROR: staging file ", kStagingName, " could not be written\n");
      break;
    case Failure::staging_read:
      console.error("ERROR: staging file ", kStagingName, " could not be read\n");
      break;
    case Failure::output_write:
      console.error("ERROR: file ", output_name, " could not be written\n");
      break;
    case Failure::none:
    case Failure::console_write:  // nowhere left to say it
      break;
  }
}

// The finish stage: the staging file goes, and the output is closed with its
// close checked, since that is where a delayed write error can still appear.
Failure finish(FileHandle& source, FileHandle& output, StagingFile& staging) {
  staging.remove();
  source = FileHandle();
  return output.close() ? Failure::none : Failure::output_write;
}

// Status 1 means that the run left no converted file: an output that is
// incomplete, or whose completion could not be reported, is removed. Only a
// regular file is; a device named by a link is left as it was.
void remove_output(const char* name, bool is_regular) {
  if (is_regular) ::unlink(name);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output must show up as a failed write, so that
  // the run can clean up, not as a signal that kills it half-way. Ignoring a
  // valid signal cannot fail.
  (void)std::signal(SIGPIPE, SIG_IGN);

  Console console(STDOUT_FILENO);
  if (!console.message(banner, nullptr, "\n")) return 1;
  if (argc != 2) {
    console.message(kUsage);
    return 1;
  }
  const char* const source_name = argv[1];

  FileHandle source = open_source(source_name);
  if (!source.is_open()) {
    console.error("ERROR: file ", source_name, " does not exist\n");
    return 1;
  }
  {
    InputFile first(source.get(), input_block, sizeof input_block);
    if (!is_valid_source(first)) {
      console.error("ERROR: ", source_name, " is not a valid Quorvel inbox or outbox file!\n");
      return 1;
    }
  }
  // Opened again so that the conversion starts at the first byte.
  source = open_source(source_name);
  struct stat source_stat {};
  if (!source.is_open() || ::fstat(source.get(), &source_stat) != 0) {
    console.error("ERROR: file ", source_name, " does not exist\n");
    return 1;
  }
  if (is_staging_file(source_stat)) {
    console.error("ERROR: file ", source_name, " is the staging file mboxtmp.~~~ of this directory\n");
    return 1;
  }

  char output_name[kNameBufferSize];
  if (!make_output_name(source_name, output_name)) {
    console.error("ERROR: output file name for ", source_name, " is too long\n");
    return 1;
  }
  if (!console.message("Output file name: ", output_name, "\n")) return 1;
  FileHandle output;
  switch (create_output(output_name, source_stat, output)) {
    case OutputResult::created:
      break;
    case OutputResult::cannot_open:
      console.error("ERROR: file ", output_name, " could not be opened for writing\n");
      return 1;
    case OutputResult::is_source:
      console.error("ERROR: output file ", output_name, " is the source file itself\n");
      return 1;
  }
  struct stat output_stat {};
  const bool output_is_regular = ::fstat(output.get(), &output_stat) == 0 && S_ISREG(output_stat.st_mode);

  StagingFile staging(staging_window, sizeof staging_window);
  BufferedWriter writer(output.get(), output_buffer, sizeof output_buffer);
  InputFile input(source.get(), input_block, sizeof input_block);

  Failure failure = convert_mailbox(input, writer, staging, console);
  if (failure == Failure::none) failure = finish(source, output, staging);
  if (failure == Failure::none && console.message("\nDone. File ", output_name, " written.\n")) return 0;

  report(console, failure, source_name, output_name);
  staging.remove();
  remove_output(output_name, output_is_regular);
  return 1;
}
