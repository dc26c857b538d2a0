#include "io/console.h"

#include <cstring>

void Console::put(const char* text) {
  const std::size_t length = std::strlen(text);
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
