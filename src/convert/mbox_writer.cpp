#include "convert/mbox_writer.h"

#include <cstring>

#include "convert/line_scan.h"
#include "convert/separator.h"

namespace {

constexpr std::size_t kFromLineLength = sizeof kFromLine - 1;

// Below this much room in the output buffer the line scan writes into a small
// buffer of its own, which is then appended: the scan needs a few bytes of room
// to make progress, and what is appended fills the buffer to its end, so that
// it is still written out whole.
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

// A separator line's dot. The first one is shown at once and takes the staging
// file, which may wait for another run in the same directory.
Failure handle_separator(bool first, StagingFile& staging, Console& console) {
  if (!console.dot()) return Failure::console_write;
  if (!first) return Failure::none;
  return console.flush() ? staging.open() : Failure::console_write;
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

// Writes message text, with CR LF line ends turned into LF, to output up to the
// next separator line (at_separator is then set) or the end of the input.
Failure write_text(InputFile& source, BufferedWriter& output, Console& console, bool& at_separator) {
  bool at_line_start = true;
  for (;;) {
    const std::size_t unread = source.unread_length();
    const bool in_place = output.room() >= kMinScanRoom;
    unsigned char small[kMinScanRoom];
    // What the scan writes is never longer than what it reads.
    const std::size_t room = in_place ? output.room() : sizeof small;
    const bool all_unread = unread <= room;
    const Scan scan = scan_text(source.unread(), all_unread ? unread : room, in_place ? output.tail() : small,
                                source.at_end() && all_unread, at_line_start);
    source.take(scan.consumed);
    if (in_place) {
      output.commit(scan.produced);
    } else if (!output.write(small, scan.produced)) {
      return Failure::output_write;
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

// Converts the text after a separator line into one record, up to the next
// separator line (at_separator is then set) or the end of the input. The
// record begins with the text's first byte or with the separator that closes
// it, so two adjacent separator lines give a record with no lines, and empty
// text at the end of the input gives none.
Failure write_record(InputFile& source, BufferedWriter& output, Console& console, bool& at_separator) {
  while (source.unread_length() == 0 && !source.at_end()) {
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
  if (source.unread_length() == 0) {
    at_separator = false;
    return Failure::none;
  }
  if (!output.write(kFromLine, kFromLineLength)) return Failure::output_write;
  if (Failure failed = write_text(source, output, console, at_separator); failed != Failure::none) return failed;
  return output.write("\n", 1) ? Failure::none : Failure::output_write;
}

}  // namespace

Failure convert_mailbox(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console) {
  if (Failure failed = expect_separator_line(source, console); failed != Failure::none) return failed;
  for (bool first = true, at_separator = true; at_separator; first = false) {
    if (Failure failed = handle_separator(first, staging, console); failed != Failure::none) return failed;
    if (Failure failed = skip_line(source, console); failed != Failure::none) return failed;
    if (Failure failed = write_record(source, output, console, at_separator); failed != Failure::none) {
      return failed;
    }
  }
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  return output.flush() ? Failure::none : Failure::output_write;
}
