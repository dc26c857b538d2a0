#include "convert/conversion.h"

#include <cstring>

#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "convert/source_reads.h"

namespace {

// Skips the rest of a separator line, however long, up to and including its LF.
Failure skip_line(SourceFeed& source, Console& console) {
  for (;;) {
    const void* lf = std::memchr(source.unread(), '\n', source.unread_length());
    if (lf != nullptr) {
      source.take(static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - source.unread()) + 1);
      return Failure::none;
    }
    source.take(source.unread_length());
    if (source.at_end()) return Failure::none;
    if (Failure failed = show_dots_then_read(source, console); failed != Failure::none) return failed;
  }
}

}  // namespace

Failure begin_mailbox(SourceFeed& source, Console& console) {
  while (source.unread_length() < kSeparatorMarkerLength && !source.at_end()) {
    if (Failure failed = show_dots_then_read(source, console); failed != Failure::none) return failed;
  }
  if (source.failed()) return Failure::source_read;
  if (!is_separator_line(source.unread(), source.unread_length())) return Failure::source_invalid;
  return console.dot() && console.flush() ? Failure::none : Failure::console_write;
}

Failure convert_mailbox(SourceFeed& source, BufferedWriter& output, Console& console) {
  for (bool at_separator = true; at_separator;) {
    if (Failure failed = skip_line(source, console); failed != Failure::none) return failed;
    if (Failure failed = write_record(source, output, console, at_separator); failed != Failure::none) {
      return failed;
    }
    if (at_separator && !console.dot()) return Failure::console_write;
  }
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  return output.flush() ? Failure::none : Failure::output_write;
}
