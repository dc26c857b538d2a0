#include "convert/conversion.h"

#include "convert/mbox_writer.h"
#include "convert/separator.h"

namespace {

// The source must still begin with a separator line: it may have changed since
// it passed the validity test.
Failure expect_separator_line(SourceFeed& source, Console& console) {
  while (source.unread_length() < kSeparatorMarkerLength && !source.at_end()) {
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
  if (source.failed()) return Failure::source_read;
  return is_separator_line(source.unread(), source.unread_length()) ? Failure::none : Failure::source_invalid;
}

// The first separator line's dot is shown at once; then the staging file is
// taken, which may wait for another run in the same directory, before anything
// of the conversion is written. The scan skips the line itself.
Failure take_first_separator(StagingFile& staging, Console& console) {
  if (!console.dot() || !console.flush()) return Failure::console_write;
  return staging.open();
}

}  // namespace

Failure convert_mailbox(SourceFeed& source, BufferedWriter& output, StagingFile& staging, Console& console) {
  if (Failure failed = expect_separator_line(source, console); failed != Failure::none) return failed;
  if (Failure failed = take_first_separator(staging, console); failed != Failure::none) return failed;
  if (Failure failed = write_records(source, output, console); failed != Failure::none) return failed;
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  return output.flush() ? Failure::none : Failure::output_write;
}
