#include "convert/conversion.h"

#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "convert/source_reads.h"

Failure begin_mailbox(SourceFeed& source, Console& console) {
  while (source.unread_length() < kSeparatorMarkerLength && !source.at_end()) {
    if (Failure failed = show_dots_then_read(source, console); failed != Failure::none) return failed;
  }
  if (source.failed()) return Failure::source_read;
  if (!is_separator_line(source.unread(), source.unread_length())) return Failure::source_invalid;
  return console.dot() && console.flush() ? Failure::none : Failure::console_write;
}

Failure convert_mailbox(SourceFeed& source, BufferedWriter& output, Console& console) {
  if (Failure failed = convert_blocks(source, output, console); failed != Failure::none) return failed;
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  return output.flush() ? Failure::none : Failure::output_write;
}
