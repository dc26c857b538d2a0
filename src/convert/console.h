// Messages on standard output, the program's only channel. Every write is checked.
// Progress dots are buffered and flushed at most every 0.1 s, so that a million
// of them cost a handful of write calls and still show while the run goes on.
#pragma once

#include <time.h>

#include <cstddef>

#include "writer.h"

// Room for a few seconds of dots between timed flushes on a fast disk; a full
// buffer is simply flushed early.
inline constexpr std::size_t kConsoleBufferSize = 4096;

class Console {
 public:
  Console();

  // Prints text, then name and rest where given, and flushes: a message shows at
  // once. Returns false once standard output has failed.
  bool message(const char* text, const char* name = nullptr, const char* rest = nullptr);
  // The same for an error line, which starts a line of its own after any dots.
  bool error(const char* text, const char* name = nullptr, const char* rest = nullptr);
  // One progress dot.
  bool dot();

 private:
  void put(const char* text);
  bool flush();

  unsigned char buffer_[kConsoleBufferSize];
  BufferedWriter out_;
  char last_ = '\n';
  timespec last_flush_{};
};
