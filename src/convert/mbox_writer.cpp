#include "convert/mbox_writer.h"

#include "convert/line_scan.h"
#include "convert/source_reads.h"

namespace {

// Below this much room in the output buffer the line scan writes into a small
// buffer of its own, which is then appended: the scan needs room for a From line
// and an empty line to be sure of making progress, and what is appended fills
// the buffer to its end, so that it is still written out whole.
constexpr std::size_t kMinScanRoom = 64;
static_assert(kMinScanRoom >= kFromLineLength + 1);

}  // namespace

ConversionFailure convert_blocks(SourceFeed& source, BufferedWriter& output, Console& console) {
  ScanState state = kInFirstSeparator;
  for (;;) {
    const bool in_place = output.room() >= kMinScanRoom;
    unsigned char small[kMinScanRoom];
    const Scan scan = write_records(source.unread(), source.unread_length(), in_place ? output.tail() : small,
                                    in_place ? output.room() : sizeof small, source.at_end(), state);
    source.take(scan.consumed);
    if (in_place) {
      output.commit(scan.produced);
    } else if (!output.write(small, scan.produced)) {
      return ConversionFailure::output_write;
    }
    if (state.separators > 0) {
      if (!console.dots(state.separators)) return ConversionFailure::console_write;
      state.separators = 0;
    }
    // Out of room: the output buffer is written out by the next round. Else all
    // that was read is taken, but for a CR or a separator's first bytes that
    // wait for what follows them.
    if (scan.out_of_room) continue;
    if (source.at_end()) return ConversionFailure::none;
    if (const auto failed = show_dots_then_read(source, console); failed != ConversionFailure::none) return failed;
  }
}
