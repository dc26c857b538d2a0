// The conversion: the loop that reads the whole source and writes its messages to
// the output as mbox records, one dot per separator line.
#pragma once

#include "convert/failure.h"
#include "convert/source_feed.h"
#include "convert/staging.h"
#include "io/console.h"
#include "io/writer.h"

// Converts the source, positioned at its first byte, into output: separator
// line, dot, record, and so on to the end of the input. The staging file is
// taken at the first separator line, once its dot shows. Pending dots are
// shown before every read of the source. The text after the last separator
// line is a record too, unless it is empty. The output is flushed but not
// closed.
Failure convert_mailbox(SourceFeed& source, BufferedWriter& output, StagingFile& staging, Console& console);
