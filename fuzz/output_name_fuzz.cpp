// Fuzzes make_output_name with arbitrary source names (the input up to its first
// NUL, as a name from the command line would be). The derived name must fit its
// buffer, end in ".mbx", and keep the source name up to the extension it replaces:
// the last '.' past the first character with no backslash after it. A name is
// refused exactly when the result would not fit, and a refusal writes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frontend/output_name.h"

namespace {

constexpr std::string_view kExtension = ".mbx";
constexpr std::size_t kMaxName = 255;
constexpr unsigned char kUntouched = 0xA5;

// Where the source's own name ends once its extension is taken off.
std::size_t stem_length(std::string_view source) {
  const std::size_t dot = source.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return source.size();
  const std::size_t backslash = source.rfind('\\');
  if (backslash != std::string_view::npos && backslash > dot) return source.size();
  return dot;
}

[[noreturn]] void broken(const char* what, const std::string& source, const char* name) {
  std::fprintf(stderr, "output_name_fuzz: %s\nsource (%zu bytes): \"%s\"\n", what, source.size(), source.c_str());
  if (name != nullptr) std::fprintf(stderr, "result (%zu bytes): \"%s\"\n", std::strlen(name), name);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  source.resize(std::strlen(source.c_str()));

  char name[kNameBufferSize];
  std::memset(name, kUntouched, sizeof name);
  const bool made = make_output_name(source.c_str(), name);

  const std::size_t stem = stem_length(source);
  const bool fits = stem + kExtension.size() <= kMaxName;
  if (!made) {
    if (fits) broken("refused a name that fits", source, nullptr);
    for (const char c : name) {
      if (static_cast<unsigned char>(c) != kUntouched) broken("a refusal wrote to the name buffer", source, nullptr);
    }
    return 0;
  }
  if (!fits) broken("accepted a name that is too long", source, nullptr);
  const void* nul = std::memchr(name, '\0', sizeof name);
  if (nul == nullptr) broken("the result is not terminated within the buffer", source, nullptr);

  const std::string_view result(name);
  if (result.size() > kMaxName) broken("the result is longer than 255 bytes", source, name);
  if (result.size() < kExtension.size() || result.substr(result.size() - kExtension.size()) != kExtension) {
    broken("the result does not end in .mbx", source, name);
  }
  const std::string_view kept = result.substr(0, result.size() - kExtension.size());
  if (std::string_view(source).substr(0, kept.size()) != kept) {
    broken("the result is not the source name up to its extension", source, name);
  }
  if (kept.size() != stem) broken("the result keeps too much or too little of the source name", source, name);
  return 0;
}
