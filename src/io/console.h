// Messages on the program's only channel, standard output in the program. Every
// write is checked. Progress dots are buffered: the conversion flushes them
// before each read of the source, since the read may wait, so that a million dots
// cost a few thousand write calls and still show while it runs. tick() flushes
// them only once 0.1 s has passed since the last flush.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/writer.h"

// 4 KiB, one page: a mailbox of small messages fills it in about a millisecond,
// which keeps the write calls for its dots down to one per 4096 messages.
inline constexpr std::size_t kConsoleBufferSize = 4096;

// A monotonic clock in nanoseconds. The console reads it at each flush and tick,
// never at a dot.
using MonotonicClock = std::int64_t (*)();

// The coarse monotonic clock, read from memory without a system call; its few
// milliseconds of resolution are plenty for a tenth of a second.
std::int64_t coarse_monotonic_clock();

class Console {
 public:
  // Writes to fd, which the console does not own; the clock decides when dots
  // are due to be flushed.
  explicit Console(int fd, MonotonicClock clock = coarse_monotonic_clock);

  // Prints text, then name and rest where given, and flushes: a message shows at
  // once. Returns false once the output has failed.
  bool message(const char* text, const char* name = nullptr, const char* rest = nullptr);
  // The same for an error line, which starts a line of its own after any dots.
  bool error(const char* text, const char* name = nullptr, const char* rest = nullptr);
  // One progress dot, buffered.
  bool dot() {
    out_.write(".", 1);
    last_ = '.';
    return !out_.failed();
  }
  // Flushes the dots if 0.1 s has passed since the last flush.
  bool tick();
  bool flush();

 private:
  void put(const char* text);

  unsigned char buffer_[kConsoleBufferSize];
  BufferedWriter out_;
  MonotonicClock clock_;
  char last_ = '\n';
  std::int64_t last_flush_;
};
