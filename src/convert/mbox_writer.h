// The mbox writer: turns one message, as it is read from the source, into an mbox
// record in the output: the fixed From line, the message's lines with CR LF turned
// into LF, and an empty line. Nothing of a message is kept back, so a message of
// any size passes through the same two buffers.
#pragma once

#include <cstddef>

#include "convert/failure.h"
#include "io/console.h"
#include "io/source_feed.h"
#include "io/writer.h"

inline constexpr char kFromLine[] = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

// 512 KiB: output is written in few, large calls, each starting at a multiple of
// this size (see io/writer.h). The scan writes the buffer and write() reads it
// back, best while it is still in the processor's 512 KiB L2 cache; but half and
// twice this size come close: "bench/run build/quormig --vs OTHER_SIZE --shapes
// small,mixed,large --pairs 7" gave 0.99, 0.97, 0.98 against 256 KiB and 0.98,
// 0.99, 0.99 against 1 MiB.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024;

// Writes the record of the message that starts at source's unread bytes, just
// after a separator line, and takes it from source: up to the next separator
// line (at_separator is then set) or the end of the input. The record begins
// with the message's first byte or with the separator line that closes it, so
// two adjacent separator lines give a record with no lines, and an empty
// message at the end of the input gives none.
Failure write_record(SourceFeed& source, BufferedWriter& output, Console& console, bool& at_separator);
