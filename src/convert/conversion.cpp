#include "convert/conversion.h"

#include <cstring>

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

// A separator line's dot. The first one is shown at once and takes the staging
// file, which may wait for another run in the same directory.
Failure handle_separator(bool first, StagingFile& staging, Console& console) {
  if (!console.dot()) return Failure::console_write;
  if (!first) return Failure::none;
  return console.flush() ? staging.open() : Failure::console_write;
}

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
    if (Failure failed = read_more(source, console); failed != Failure::none) return failed;
  }
}

}  // namespace

Failure convert_mailbox(SourceFeed& source, BufferedWriter& output, StagingFile& staging, Console& console) {
  if (Failure failed = expect_separator_line(source, console); failed != Failure::none) return failed;
  for (bool first = true, at_separator = true; at_separator; first = false) {
    if (Failure failed = handle_separator(first, staging, console); failed != Failure::none) return failed;
    if (Failure failed = skip_line(source, console); failed != Failure::none) return failed;
    if (Failure failed = flush_message(source, output, console, at_separator); failed != Failure::none) {
      return failed;
    }
  }
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return Failure::source_read;
  return output.flush() ? Failure::none : Failure::output_write;
}
