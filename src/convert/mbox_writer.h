// The mbox writer: turns the messages, as they are read from the source, into mbox
// records in the output: the fixed From line, each message's lines with CR LF turned
// into LF, and an empty line. Nothing of a message is kept back, so a message of any
// size passes through the same two buffers.
#pragma once

#include <cstddef>

#include "convert/failure.h"
#include "io/console.h"
#include "io/source_feed.h"
#include "io/writer.h"

// 512 KiB: output is written in few, large calls, each starting at a multiple of
// this size (see io/writer.h). The scan writes the buffer and write() reads it
// back, best while it is still in the processor's L2 cache: 1 MiB a core on the
// machine measured, 512 KiB on others. Half and twice this size come close there:
// "bench/run build/quormig --vs OTHER_SIZE --shapes small,mixed,large --pairs 7"
// gave 0.99, 0.97, 0.98 against 256 KiB and 0.98, 0.99, 0.99 against 1 MiB.
inline constexpr std::size_t kOutputBufferSize = std::size_t{512} * 1024;

// Converts the source a read block at a time, from its first separator line, at
// which source stands and whose dot is shown, to the end of the input: writes
// the records of each block into output, shows a dot for every further
// separator line, and reads the next block. The record of a message
// begins with its first byte or with the separator line that closes it, so two
// adjacent separator lines give a record with no lines, and an empty message at
// the end of the input gives none. Does not flush the output.
ConversionFailure convert_blocks(SourceFeed& source, BufferedWriter& output, Console& console);
