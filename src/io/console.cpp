/*
 * Dots and text share one buffered writer, and last_ keeps the final character put into it, which
 * tells an error line whether it must end a row of dots first.
 */
#include "io/console.h"

#include <array>
#include <cstring>

namespace {

// A buffer's worth of dots, for Console::dots.
constexpr auto kDots = [] {
  std::array<char, kConsoleBufferSize> dots{};
  dots.fill('.');
  return dots;
}();

}  // namespace

bool Console::dots(std::size_t count) {
  if (count == 0) return !out_.failed();
  for (std::size_t piece = 0; count > 0; count -= piece) {
    // 10000 dots, for example, go out as 4096, 4096 and 1808.
    piece = count < kDots.size() ? count : kDots.size();
    out_.write(kDots.data(), piece);
  }
  last_ = '.';
  return !out_.failed();
}

void Console::put(const char* text) {
  const std::size_t length = std::strlen(text);
  // Empty text leaves last_ as it was; length - 1 would wrap around.
  if (length == 0) return;
  out_.write(text, length);
  last_ = text[length - 1];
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
