#include "io/console.h"

#include <time.h>

#include <cstring>

namespace {

constexpr std::int64_t kDotFlushNanoseconds = 100'000'000;

}  // namespace

std::int64_t coarse_monotonic_clock() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

Console::Console(int fd, MonotonicClock clock)
    : out_(fd, buffer_, sizeof buffer_), clock_(clock), last_flush_(clock()) {}

void Console::put(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length == 0) return;
  out_.write(text, length);
  last_ = text[length - 1];
}

bool Console::flush() {
  last_flush_ = clock_();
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
  if (clock_() - last_flush_ >= kDotFlushNanoseconds) return flush();
  return !out_.failed();
}
