#include "convert/mbox_writer.h"

#include "convert/line_scan.h"
#include "convert/source_reads.h"

namespace {

constexpr std::size_t kFromLineLength = sizeof kFromLine - 1;

// Below this much room in the output buffer the line scan writes into a small
// buffer of its own, which is then appended: the scan needs a few bytes of room
// to make progress, and what is appended fills the buffer to its end, so that
// it is still written out whole.
constexpr std::size_t kMinScanRoom = 64;

// Writes message text, with CR LF line ends turned into LF, to output up to the
// next separator line (at_separator is then set) or the end of the input.
Failure write_text(SourceFeed& source, BufferedWriter& output, Console& console, bool& at_separator) {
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
    if (Failure failed = show_dots_then_read(source, console); failed != Failure::none) return failed;
  }
}

}  // namespace

Failure write_record(SourceFeed& source, BufferedWriter& output, Console& console, bool& at_separator) {
  while (source.unread_length() == 0 && !source.at_end()) {
    if (Failure failed = show_dots_then_read(source, console); failed != Failure::none) return failed;
  }
  if (source.unread_length() == 0) {
    at_separator = false;
    return Failure::none;
  }
  if (!output.write(kFromLine, kFromLineLength)) return Failure::output_write;
  if (Failure failed = write_text(source, output, console, at_separator); failed != Failure::none) return failed;
  return output.write("\n", 1) ? Failure::none : Failure::output_write;
}
