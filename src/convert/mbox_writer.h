// The conversion: reads the source in blocks and writes each message to the
// output as an mbox record: the fixed From line, the message's lines with CR LF
// turned into LF, and an empty line. A message that fits in the output buffer is
// converted straight into it; a longer one is collected in the staging file.
#pragma once

#include <cstddef>

#include "convert/chunk_reader.h"
#include "io/console.h"
#include "convert/failure.h"
#include "convert/staging.h"
#include "io/writer.h"

inline constexpr char kFromLine[] = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

// 512 KiB: output is written in few, large calls, each starting at a multiple of
// this size; writes of 256 KiB at odd offsets cost about a third of a copy more.
// Twice this size measured slower: the scan writes the buffer and write() reads
// it back, best while it is still in the processor's (L2) cache. A message that
// fits in its room is scanned into it in place; one larger than the buffer
// passes from the staging window to the file without a copy.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024;

// Converts the source, positioned at its first byte, into output. Prints a dot per
// separator line, and shows pending dots before every read of the source.
// Separators and line ends are judged per line; a message after the last
// separator line is written too, unless it is empty. The output is flushed but
// not closed.
Failure convert_mailbox(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console);

// Writes one record, From line to closing empty line, from what staging holds.
Failure flush_message(StagingFile& staging, BufferedWriter& output);
