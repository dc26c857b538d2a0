// Messages to a console: standard output, where the program prints all it says,
// or standard error, for the one line that standard output is the file of an
// argument, which the console's lines would go into.
// Every write is checked. Progress dots are buffered: the conversion flushes them
// before each read of the source, since the read may wait, so that a million dots
// cost a few thousand write calls and still show while it runs.
#pragma once

#include <cstddef>

#include "io/writer.h"

// 4 KiB, one page. The dots go out before every read of the source, which takes
// a 128 KiB block, so a mailbox of small messages costs one write per block: 539
// dots a write for messages of 243 bytes. Only messages of under 32 bytes, more
// than 4096 to a block, fill the buffer first, and then a write holds 4096 dots.
inline constexpr std::size_t kConsoleBufferSize = 4096;

class Console {
 public:
  // Writes to fd, which the console does not own.
  // The buffer is handed to write() only up to the bytes put into it, so what
  // it held before is never read; cppcheck does not see that the writer keeps
  // that count.
  // cppcheck-suppress uninitMemberVar
  explicit Console(int fd) : out_(fd, buffer_, sizeof buffer_) {}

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
  // count progress dots, buffered; written in pieces no longer than the buffer,
  // so that the console sees the same write calls as for one dot at a time.
  bool dots(std::size_t count);
  // Writes out the dots buffered so far.
  bool flush() { return out_.flush(); }

 private:
  void put(const char* text);

  unsigned char buffer_[kConsoleBufferSize];
  BufferedWriter out_;
  char last_ = '\n';
};
