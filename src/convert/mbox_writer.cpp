#include "convert/mbox_writer.h"

#include <cstring>

#include "convert/line_scan.h"
#include "convert/separator.h"

namespace {

// Below this much room in the staging window the line scan writes into a small
// buffer of its own, which is then appended: the scan needs a few bytes of room
// to make progress, and a window lent by a test may be smaller than that.
constexpr std::size_t kMinScanRoom = 64;

// Reads more of the source. Pending dots are shown first: the read may wait
// for a slow source, and dots are not to be held back while it does.
Failure read_more(InputFile& source, Console& console) {
  if (!console.flush()) return Failure::console_write;
  source.read_more();
  return Failure::none;
}

// The source must still begin with a separator line: it may have changed since
// it passed the validity test.
Failure expect_separator_line(InputFile& source, Console& console) {
  while (source.unread_length() < kSeparatorMarkerLength && !source.at_end()) {
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
  if (source.failed()) return Failure::source_read;
  return is_separator_line(source.unread(), source.unread_length()) ? Failure::none : Failure::source_invalid;
}

// Skips the rest of a separator line, however long, up to and including its LF.
Failure skip_line(InputFile& source, Console& console) {
  for (;;) {
    const void* lf = std::memchr(source.unread(), '\n', source.unread_length());
    if (lf != nullptr) {
      source.take(static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - source.unread()) + 1);
      return Failure::none;
    }
    source.take(source.unread_length());
    if (source.at_end()) return Failure::none;
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
}

// Stages message text, with CR LF line ends turned into LF, up to the next
// separator line (at_separator is then set) or the end of the input.
// at_line_start says whether the source's unread bytes begin a line.
Failure stage_message_text(InputFile& source, StagingFile& staging, Console& console, bool at_line_start,
                           bool& at_separator) {
  for (;;) {
    const std::size_t unread = source.unread_length();
    const bool scan_in_place = staging.room() >= kMinScanRoom;
    unsigned char small[kMinScanRoom];
    // What the scan writes is never longer than what it reads.
    const std::size_t room = scan_in_place ? staging.room() : sizeof small;
    const bool all_unread = unread <= room;
    const std::size_t length = all_unread ? unread : room;
    const Scan scan = scan_text(source.unread(), length, scan_in_place ? staging.tail() : small,
                                source.at_end() && all_unread, at_line_start);
    source.take(scan.consumed);
    if (scan_in_place) {
      staging.commit(scan.produced);
    } else if (Failure failed = staging.append(small, scan.produced); failed != Failure::none) {
      return failed;
    }
    if (scan.separator) {
      at_separator = true;
      return Failure::none;
    }
    // Bytes beyond the room are scanned in the next round; otherwise all that
    // was read is taken, but for a CR or a separator's first bytes that wait
    // for what follows them.
    if (!all_unread) continue;
    if (source.at_end()) {
      at_separator = false;
      return Failure::none;
    }
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
}

constexpr std::size_t kFromLineLength = sizeof kFromLine - 1;

// Where the conversion of one message stands.
struct MessageState {
  bool at_line_start = true;  // the source's unread bytes begin a line
  bool ended = false;         // the message has ended, at a separator line or the end of the input
  bool at_separator = false;  // it ended at a separator line
};

// Scans message text, as stage_message_text does, straight into the output
// buffer's room after a From line, so that a message that fits becomes a whole
// record there without passing through the staging window. Once the message
// has ended it is a record in the buffer, unless it was the empty message at
// the end of the input, which is not written. A message that does not fit is
// moved, as far as it was scanned, into the staging file, and has not ended:
// staging collects the rest. Nothing is committed to the buffer before the
// record is whole, so the output only ever receives whole records, and the
// buffer is never written out from here.
Failure scan_into_output(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console,
                         MessageState& state) {
  // A From line, the scan's least room, and the closing empty line.
  if (output.room() < kFromLineLength + kMinScanRoom + 1) return Failure::none;
  unsigned char* const record = output.tail();
  std::memcpy(record, kFromLine, kFromLineLength);
  std::size_t used = kFromLineLength;
  for (;;) {
    const std::size_t room = output.room() - used - 1;
    const std::size_t unread = source.unread_length();
    const bool all_unread = unread <= room;
    const Scan scan = scan_text(source.unread(), all_unread ? unread : room, record + used,
                                source.at_end() && all_unread, state.at_line_start);
    source.take(scan.consumed);
    used += scan.produced;
    if (scan.separator || (all_unread && source.at_end())) {
      state.ended = true;
      state.at_separator = scan.separator;
      if (scan.separator || used > kFromLineLength) {
        record[used++] = '\n';
        output.commit(used);
      }
      return Failure::none;
    }
    if (!all_unread) break;
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
  return staging.append(record + kFromLineLength, used - kFromLineLength);
}

// Converts one message, the text after a separator line, up to the next
// separator line (at_separator is then set) or the end of the input. staged is
// set when the message did not fit in the output buffer: it is then in the
// staging file, and its record is written by flush_message.
Failure convert_message(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console,
                        bool& at_separator, bool& staged) {
  MessageState state;
  if (Failure failed = scan_into_output(source, output, staging, console, state); failed != Failure::none) {
    return failed;
  }
  staged = !state.ended;
  at_separator = state.at_separator;
  return state.ended ? Failure::none
                     : stage_message_text(source, staging, console, state.at_line_start, at_separator);
}

// A separator line: a dot, the record of the message it ends if that waits in
// the staging file, and a fresh staging file. The first dot is shown at once:
// creating the staging file may wait for another run in the same directory.
Failure handle_separator(bool first, bool staged, StagingFile& staging, BufferedWriter& output, Console& console) {
  if (!console.dot()) return Failure::console_write;
  if (first) return console.flush() ? staging.open() : Failure::console_write;
  if (!staged) return Failure::none;
  if (Failure failed = flush_message(staging, output); failed != Failure::none) return failed;
  return staging.reset();
}

}  // namespace

// Not inlined: link-time optimization would put it into main, which the
// compiler takes to run once and compiles with an eye to size. There, the From
// line's copy, once per message, became a string move (rep movs), whose
// start-up cost took about 5 % of a run on a mailbox of small messages.
[[gnu::noinline]] Failure convert_mailbox(InputFile& source, BufferedWriter& output, StagingFile& staging,
                                          Console& console) {
  if (Failure failed = expect_separator_line(source, console); failed != Failure::none) return failed;
  bool first = true;
  bool staged = false;
  for (bool at_separator = true; at_separator; first = false) {
    if (Failure failed = handle_separator(first, staged, staging, output, console); failed != Failure::none) {
      return failed;
    }
    if (Failure failed = skip_line(source, console); failed != Failure::none) return failed;
    if (Failure failed = convert_message(source, output, staging, console, at_separator, staged);
        failed != Failure::none) {
      return failed;
    }
  }
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  if (staged && !staging.empty()) {
    if (Failure failed = flush_message(staging, output); failed != Failure::none) return failed;
  }
  return output.flush() ? Failure::none : Failure::output_write;
}

Failure flush_message(StagingFile& staging, BufferedWriter& output) {
  if (!output.write(kFromLine, kFromLineLength)) return Failure::output_write;
  if (Failure failed = staging.copy_to(output); failed != Failure::none) return failed;
  return output.write("\n", 1) ? Failure::none : Failure::output_write;
}
