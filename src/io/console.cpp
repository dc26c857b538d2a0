#include "io/console.h"

#include <unistd.h>

#include <cstring>

namespace {

constexpr long kDotFlushNanoseconds = 100'000'000;

// The coarse clock is read from memory without a system call; its few
// milliseconds of resolution are plenty for a tenth of a second.
timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t;
}

long nanoseconds_between(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1'000'000'000L + (to.tv_nsec - from.tv_nsec);
}

}  // namespace

Console::Console() : out_(STDOUT_FILENO, buffer_, sizeof buffer_), last_flush_(now()) {}

void Console::put(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length == 0) return;
  out_.write(text, length);
  last_ = text[length - 1];
}

bool Console::flush() {
  last_flush_ = now();
  return out_.flush();
}

bool Console::message(const char* text, const char* name, const char* rest) {
  put(text);
  if (name != nullptr) put(name);
  if (rest != nullptr) put(rest);
  return flush();
}

bool Console::error(const char* text, const char* name, const char* rest) {
  if (last_ != '\n') put("\n");
  return message(text, name, rest);
}

bool Console::tick() {
  if (nanoseconds_between(last_flush_, now()) >= kDotFlushNanoseconds) return flush();
  return !out_.failed();
}
