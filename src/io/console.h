// Messages on standard output, the program's only channel. Every write is checked.
// Progress dots are buffered: the conversion calls tick() every few thousand
// chunks, which flushes them once 0.1 s has passed since the last flush, so that
// a million dots cost a few hundred write calls and still show while it runs.
#pragma once

#include <time.h>

#include <cstddef>

#include "io/writer.h"

// 4 KiB, one page: a mailbox of small messages fills it in about a millisecond,
// which keeps the write calls for its dots down to one per 4096 messages.
inline constexpr std::size_t kConsoleBufferSize = 4096;

class Console {
 public:
  Console();

  // Prints text, then name and rest where given, and flushes: a message shows at
  // once. Returns false once standard output has failed.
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
  char last_ = '\n';
  timespec last_flush_{};
};
