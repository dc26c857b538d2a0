#include "tested_paths.h"

#include <cstdint>
#include <cstring>

#include "convert/scan_paths.h"
#include "convert/scan_rounds.h"

namespace {

// The AVX-512 path's Isa, a byte at a time: the same masks, and a copy that
// stores what the byte compress stores, the kept bytes and then zeros.
struct Emulated64 {
  static constexpr std::size_t kWidth = 64;
  using Mask = std::uint64_t;
  using Bytes = Mask;
  static Bytes equal(const unsigned char* at, unsigned char byte) {
    Mask mask = 0;
    for (std::size_t i = 0; i < kWidth; ++i) mask |= Mask{at[i] == byte} << i;
    return mask;
  }
  static Bytes both(Bytes a, Bytes b) { return a & b; }
  static Bytes either(Bytes a, Bytes b) { return a | b; }
  static Mask mask(Bytes bytes) { return bytes; }
  static void copy(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, kWidth); }
  static std::size_t copy_dropping(const unsigned char* in, unsigned char* out, Mask drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kWidth; ++i) {
      if (((drop >> i) & 1U) == 0) out[kept++] = in[i];
    }
    for (std::size_t i = kept; i < kWidth; ++i) out[i] = 0;
    return kept;
  }
};

std::size_t g_emulated_calls = 0;

Scan scan_emulated64(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                     ScanState& state) {
  return scan_vectors<Emulated64>(in, length, out, room, at_end, state, g_emulated_calls);
}

ScanPath program_path(TestedPath path) {
  switch (path) {
    case TestedPath::sse2:
      return ScanPath::sse2;
    case TestedPath::avx2:
      return ScanPath::avx2;
    case TestedPath::avx512:
      return ScanPath::avx512;
    default:
      return ScanPath::portable;
  }
}

}  // namespace

const char* tested_path_name(TestedPath path) {
  return path == TestedPath::emulated64 ? "emulated64" : scan_path_name(program_path(path));
}

std::size_t tested_path_width(TestedPath path) {
  switch (path) {
    case TestedPath::portable:
      return 0;
    case TestedPath::sse2:
      return 16;
    case TestedPath::avx2:
      return 32;
    default:
      return 64;
  }
}

std::string tested_path_missing(TestedPath path) {
  if (path == TestedPath::emulated64) return "";
  const std::string missing = scan_path_missing(program_path(path));
  return missing.empty() ? "" : "the path needs " + missing + ", which this processor lacks";
}

std::size_t tested_vector_calls(TestedPath path) {
  return path == TestedPath::emulated64 ? g_emulated_calls : vector_calls(program_path(path));
}

UsePath::UsePath(TestedPath path) : saved_(current_scan_path()) {
  ok_ = force_scan_path(program_path(path));
  if (ok_ && path == TestedPath::emulated64) exchange_scan_function(scan_emulated64);
}

UsePath::~UsePath() { force_scan_path(saved_); }
