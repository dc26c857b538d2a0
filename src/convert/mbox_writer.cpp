#include "convert/mbox_writer.h"

#include "convert/separator.h"

namespace {

constexpr unsigned char kCr = '\r';

// How often the dots get a chance to be flushed: 4096 chunks take a few
// milliseconds at most, and reading the clock that often costs nothing to speak
// of, where reading it at every dot took about 5 % of the instructions on a
// mailbox of small messages.
constexpr unsigned kChunksPerTick = 4096;

// The state of the line being read, which may span several chunks.
struct LineState {
  bool at_line_start = true;   // the next chunk begins a line
  bool in_separator = false;   // the rest of a separator line is being skipped
  bool pending_cr = false;     // a CR ended the last chunk; the next may begin with its LF
};

// Stages a chunk of message text with its CR LF line end turned into LF. The 509-
// byte limit can fall between a CR and its LF, so a CR that ends a chunk is held
// back until the next chunk shows whether an LF follows it.
Failure stage_text(unsigned char* chunk, std::size_t length, LineState& line, StagingFile& staging) {
  if (line.pending_cr) {
    line.pending_cr = false;
    if (chunk[0] != '\n') {
      if (Failure failed = staging.append(&kCr, 1); failed != Failure::none) return failed;
    }
  }
  const unsigned char last = chunk[length - 1];
  if (last == '\n' && length >= 2 && chunk[length - 2] == '\r') {
    chunk[length - 2] = '\n';
    --length;
  } else if (last == '\r') {
    line.pending_cr = true;
    --length;
  }
  return staging.append(chunk, length);
}

// Ends the run's last message, which no separator line follows.
Failure stage_end_of_input(LineState& line, StagingFile& staging) {
  if (!line.pending_cr) return Failure::none;
  line.pending_cr = false;
  return staging.append(&kCr, 1);
}

// A separator line: a dot, the message it ends, and a fresh staging file. The
// first dot is shown at once: creating the staging file may wait for another
// run in the same directory.
Failure handle_separator(bool first, StagingFile& staging, BufferedWriter& output, Console& console) {
  if (!console.dot()) return Failure::console_write;
  if (first) return console.flush() ? staging.open() : Failure::console_write;
  if (Failure failed = flush_message(staging, output); failed != Failure::none) return failed;
  return staging.reset();
}

}  // namespace

Failure convert_mailbox(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console) {
  unsigned char* chunk = nullptr;
  bool first_chunk = true;
  LineState line;
  unsigned chunks_to_tick = kChunksPerTick;
  while (const std::size_t length = source.read_chunk(chunk)) {
    if (--chunks_to_tick == 0) {
      chunks_to_tick = kChunksPerTick;
      if (!console.tick()) return Failure::console_write;
    }
    const bool starts_line = line.at_line_start;
    line.at_line_start = chunk[length - 1] == '\n';
    if (line.in_separator) {
      line.in_separator = !line.at_line_start;
      continue;
    }
    if (starts_line && is_separator_line(chunk, length)) {
      if (Failure failed = handle_separator(first_chunk, staging, output, console); failed != Failure::none) {
        return failed;
      }
      line.in_separator = !line.at_line_start;
    } else if (first_chunk) {
      // The source changed since it passed the validity test.
      return Failure::source_invalid;
    } else if (Failure failed = stage_text(chunk, length, line, staging); failed != Failure::none) {
      return failed;
    }
    first_chunk = false;
  }
  if (source.failed()) return Failure::source_read;
  if (first_chunk) return Failure::source_invalid;
  if (Failure failed = stage_end_of_input(line, staging); failed != Failure::none) return failed;
  if (!staging.empty()) {
    if (Failure failed = flush_message(staging, output); failed != Failure::none) return failed;
  }
  return output.flush() ? Failure::none : Failure::output_write;
}

Failure flush_message(StagingFile& staging, BufferedWriter& output) {
  if (!output.write(kFromLine, sizeof kFromLine - 1)) return Failure::output_write;
  if (Failure failed = staging.copy_to(output); failed != Failure::none) return failed;
  return output.write("\n", 1) ? Failure::none : Failure::output_write;
}
