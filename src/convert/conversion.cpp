/*
 * Wraps convert_blocks in its start and end steps, stopping at the first failure: the first marker
 * is checked without being taken, and buffered output is flushed last.
 */
#include "convert/conversion.h"

#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "convert/source_reads.h"

ConversionFailure begin_mailbox(SourceFeed& source, Console& console) {
  // One read may bring less than a marker; a source of only two bytes leaves through at_end and
  // fails the marker test.
  while (source.unread_length() < kSeparatorMarkerLength && !source.at_end()) {
    if (const auto failed = show_dots_then_read(source, console); failed != ConversionFailure::none) return failed;
  }
  // Tested before the marker, or a read error that cut the input short would be reported as
  // source_invalid.
  if (source.failed()) return ConversionFailure::source_read;
  if (!is_separator_line(source.unread(), source.unread_length())) return ConversionFailure::source_invalid;
  return console.dot() && console.flush() ? ConversionFailure::none : ConversionFailure::console_write;
}

ConversionFailure convert_mailbox(SourceFeed& source, BufferedWriter& output, Console& console) {
  if (const auto failed = convert_blocks(source, output, console); failed != ConversionFailure::none) return failed;
  // The end of the input, or a read error, which ends it too.
  if (source.failed()) return ConversionFailure::source_read;
  // convert_blocks can leave the last records in the buffer, so a write error may first show here.
  return output.flush() ? ConversionFailure::none : ConversionFailure::output_write;
}
