// The conversion: reads the source in blocks and writes each message straight to
// the output as an mbox record: the fixed From line, the message's lines with
// CR LF turned into LF, and an empty line. Nothing of a message is kept back, so
// a message of any size passes through the same two buffers.
#pragma once

#include <cstddef>

#include "convert/chunk_reader.h"
#include "convert/failure.h"
#include "convert/staging.h"
#include "io/console.h"
#include "io/writer.h"

inline constexpr char kFromLine[] = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

// 512 KiB: output is written in few, large calls, each starting at a multiple of
// this size; writes of 256 KiB at odd offsets cost about a third of a copy more.
// Twice this size measured slower: the scan writes the buffer and write() reads
// it back, best while it is still in the processor's (L2) cache.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024;

// Converts the source, positioned at its first byte, into output: separator
// line, dot, record, and so on to the end of the input. The staging file is
// taken at the first separator line, once its dot shows. Pending dots are
// shown before every read of the source. Separators and line ends are judged
// per line; the text after the last separator line is a record too, unless it
// is empty. The output is flushed but not closed.
Failure convert_mailbox(InputFile& source, BufferedWriter& output, StagingFile& staging, Console& console);
