// The conversion: the loop that reads the whole source and writes its messages to
// the output as mbox records, one dot per separator line.
#pragma once

#include "convert/failure.h"
#include "io/console.h"
#include "io/source_feed.h"
#include "io/writer.h"

// Reads up to the source's first separator line, which must still be there: the
// file may have changed since it passed the validity test. Shows its dot at
// once, since what the caller does next (taking the staging file) may wait.
// The source is left standing at that line.
ConversionFailure begin_mailbox(SourceFeed& source, Console& console);

// Converts the source, which begin_mailbox has left at its first separator
// line, into output: separator line, record, dot, and so on to the end of the
// input. Pending dots are shown before every read of the source. The text
// after the last separator line is a record too, unless it is empty. The
// output is flushed but not closed.
ConversionFailure convert_mailbox(SourceFeed& source, BufferedWriter& output, Console& console);
