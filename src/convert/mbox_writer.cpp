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
Failure stage_message_text(InputFile& source, StagingFile& staging, Console& console, bool& at_separator) {
  bool at_line_start = true;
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
  if (Failure failed = expect_separator_line(source, console); failed != Failure::none) return failed;
  bool first = true;
  for (bool at_separator = true; at_separator; first = false) {
    if (Failure failed = handle_separator(first, staging, output, console); failed != Failure::none) return failed;
    if (Failure failed = skip_line(source, console); failed != Failure::none) return failed;
    if (Failure failed = stage_message_text(source, staging, console, at_separator); failed != Failure::none) {
      return failed;
    }
  }
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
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
