/*
 * Finds the last dot and last backslash in one scan, then checks the length before copying
 * anything.
 */
#include "frontend/output_name.h"

#include <cstring>

namespace {

constexpr char kExtension[] = ".mbx";

}  // namespace

bool make_output_name(const char* source_name, char* name) {
  const std::size_t length = std::strlen(source_name);
  std::size_t last_dot = 0;
  std::size_t last_backslash = 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (source_name[i] == '.') last_dot = i;
    if (source_name[i] == '\\') last_backslash = i;
  }
  // Position 0 is never examined, so 0 means "not found" for both.
  const bool has_extension = last_dot != 0 && last_backslash < last_dot;
  // In "a.b\c" the dot at 1 comes before the backslash at 3, so the whole name is the stem.
  const std::size_t stem = has_extension ? last_dot : length;
  // sizeof counts the NUL, 5 bytes in all, so a stem of 251 just fits.
  if (stem + sizeof kExtension > kNameBufferSize) return false;
  std::memcpy(name, source_name, stem);
  std::memcpy(name + stem, kExtension, sizeof kExtension);
  return true;
}
