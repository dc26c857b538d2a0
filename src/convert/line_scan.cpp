// The line scan, three ways: a portable one that finds each line end with memchr,
// and two that compare 16 or 32 bytes at once and turn the results into bit masks,
// one bit per byte, so that a block of text with no separator costs a few instructions.
//
// The SSE2 scan is kept for processors without AVX2 because it is clearly faster
// than the portable one. "build/bench/hot_paths" (BM_ScanText, median of five on
// one core): scalar 4.7, SSE2 8.0, AVX2 11.0 GB/s. Whole runs with the path
// forced at build time, "bench/run SSE2_BUILD --vs SCALAR_BUILD --shapes
// small,mixed --pairs 7": 0.70 of the time on 262 MB of small messages, 0.98 on
// 364 MB of mixed mail, most of whose bytes are in long base64 lines.
#include "convert/line_scan.h"

#include <cstdint>
#include <cstring>

#include "convert/separator.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using ScanFunction = Scan (*)(const unsigned char*, std::size_t, unsigned char*, bool, bool&);

// The portable scan, line by line; the vector scans also finish each block with it.
// start and out are where an earlier pass stopped.
Scan scan_lines(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start,
                std::size_t start, std::size_t out) {
  std::size_t pos = start;
  while (pos < length) {
    const std::size_t left = length - pos;
    if (at_line_start) {
      if (is_separator_line(src + pos, left)) return {pos, out, true};
      // One or two bytes that may yet become a separator wait for the rest.
      const std::size_t seen = left < kSeparatorMarkerLength ? left : kSeparatorMarkerLength;
      if (!at_end && left < kSeparatorMarkerLength && std::memcmp(src + pos, kSeparatorMarker, seen) == 0) {
        return {pos, out, false};
      }
      at_line_start = false;
    }
    const auto* lf = static_cast<const unsigned char*>(std::memchr(src + pos, '\n', left));
    if (lf == nullptr) {
      std::size_t run = left;
      if (!at_end && src[length - 1] == '\r') --run;  // its LF may open the next block
      std::memcpy(dst + out, src + pos, run);
      return {pos + run, out + run, false};
    }
    auto run = static_cast<std::size_t>(lf - (src + pos));
    if (run > 0 && lf[-1] == '\r') --run;
    std::memcpy(dst + out, src + pos, run);
    dst[out + run] = '\n';
    out += run + 1;
    pos = static_cast<std::size_t>(lf - src) + 1;
    at_line_start = true;
  }
  return {pos, out, false};
}

Scan scan_scalar(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start) {
  return scan_lines(src, length, dst, at_end, at_line_start, 0, 0);
}

#if defined(__x86_64__)

// The few instructions the vector scan is made of, for one instruction set:
// kWidth bytes at p compared with one byte, as a mask with a bit a byte; and a
// copy of kWidth bytes. The scan's body is written once, over these. No vector
// is passed in or out, so that none crosses into code compiled without the
// instruction set; the compiler merges the loads of one address once they are
// inlined.
struct Sse2 {
  static constexpr std::size_t kWidth = 16;
  static std::uint32_t equal_mask(const unsigned char* p, unsigned char byte) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(byte)))));
  }
  static void copy(unsigned char* to, const unsigned char* from) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
};

// Compiled for AVX2, and inlined only into the AVX2 scan, which the dispatch
// below picks only where the processor has AVX2.
struct Avx2 {
  static constexpr std::size_t kWidth = 32;
  __attribute__((target("avx2"))) static std::uint32_t equal_mask(const unsigned char* p, unsigned char byte) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(static_cast<char>(byte)))));
  }
  __attribute__((target("avx2"))) static void copy(unsigned char* to, const unsigned char* from) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  }
};

// For one vector, the bit masks that the vector scan computes.
struct Masks {
  std::uint32_t lf;         // line feeds
  std::uint32_t drop;       // CRs followed by a line feed
  std::uint32_t separator;  // '-' 0xFE 0xFE at a line start other than the vector's first byte
};

// The masks for the vector at p; they read two bytes past it. The separator's
// 0xFE bytes are compared only where a dash stands at a line start. Always
// inlined, here and below, so that the code is compiled for the instruction
// set of the scan it is part of.
template <class Isa>
[[gnu::always_inline]] inline Masks masks_at(const unsigned char* p) {
  const std::uint32_t lfs = Isa::equal_mask(p, '\n');
  const std::uint32_t crs = Isa::equal_mask(p, '\r');
  const std::uint32_t dashes = Isa::equal_mask(p, '-') & (lfs << 1);
  std::uint32_t marker = 0;
  if (dashes != 0) marker = dashes & Isa::equal_mask(p + 1, 0xFE) & Isa::equal_mask(p + 2, 0xFE);
  const std::uint32_t lf_after = p[Isa::kWidth] == '\n' ? 1U : 0U;
  return Masks{lfs, crs & ((lfs >> 1) | (lf_after << (Isa::kWidth - 1))), marker};
}

// Copies one vector's bytes from src to dst, leaving out the bytes in drop, and
// returns how many it wrote. Each piece is copied as a whole vector, since the
// bytes past it are overwritten by the next piece or the next vector; the caller
// keeps 2 * kWidth bytes of room in both.
template <class Isa>
[[gnu::always_inline]] inline std::size_t copy_dropping(const unsigned char* src, unsigned char* dst,
                                                        std::uint32_t drop) {
  Isa::copy(dst, src);
  std::size_t from = 0;
  std::size_t to = 0;
  while (drop != 0) {
    const auto at = static_cast<std::size_t>(__builtin_ctz(drop));
    drop &= drop - 1;
    to += at - from;
    from = at + 1;
    Isa::copy(dst + to, src + from);
  }
  return to + Isa::kWidth - from;
}

// The vector scan. It leaves the last 2 * kWidth bytes to the scalar code: a
// vector's masks read two bytes past it, and copy_dropping writes up to a
// vector past it.
template <class Isa>
[[gnu::always_inline]] inline Scan scan_vectors(const unsigned char* src, std::size_t length, unsigned char* dst,
                                                bool at_end, bool& at_line_start) {
  constexpr std::size_t kWidth = Isa::kWidth;
  constexpr std::uint32_t kAll = kWidth == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kWidth) - 1;
  std::size_t pos = 0;
  std::size_t out = 0;
  // Whether pos starts a line. The masks see only line starts after a line feed
  // inside the vector, so the one at a vector's first byte is judged here.
  bool line_start = at_line_start;
  while (length - pos >= 2 * kWidth) {
    if (line_start && is_separator_line(src + pos, length - pos)) {
      at_line_start = true;
      return {pos, out, true};
    }
    const Masks m = masks_at<Isa>(src + pos);
    if (const std::uint32_t separator = m.separator & kAll; separator != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(separator));
      const std::uint32_t drop = m.drop & ((std::uint32_t{1} << at) - 1);
      copy_dropping<Isa>(src + pos, dst + out, drop);
      at_line_start = true;
      return {pos + at, out + at - static_cast<std::size_t>(__builtin_popcount(drop)), true};
    }
    out += copy_dropping<Isa>(src + pos, dst + out, m.drop & kAll);
    pos += kWidth;
    line_start = ((m.lf >> (kWidth - 1)) & 1U) != 0;
  }
  at_line_start = line_start;
  return scan_lines(src, length, dst, at_end, at_line_start, pos, out);
}

// SSE2 is part of every x86-64 processor.
Scan scan_sse2(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start) {
  return scan_vectors<Sse2>(src, length, dst, at_end, at_line_start);
}

__attribute__((target("avx2"))) Scan scan_avx2(const unsigned char* src, std::size_t length, unsigned char* dst,
                                               bool at_end, bool& at_line_start) {
  return scan_vectors<Avx2>(src, length, dst, at_end, at_line_start);
}

#endif

ScanFunction function_for(ScanPath path) noexcept {
  switch (path) {
#if defined(__x86_64__)
    case ScanPath::avx2:
      return scan_avx2;
    case ScanPath::sse2:
      return scan_sse2;
#endif
    default:
      return scan_scalar;
  }
}

ScanPath best_path() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") ? ScanPath::avx2 : ScanPath::sse2;
#else
  return ScanPath::scalar;
#endif
}

// Chosen once, before main; changed only by force_scan_path.
ScanPath g_path = best_path();
ScanFunction g_scan = function_for(g_path);

}  // namespace

Scan scan_text(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start) {
  return g_scan(src, length, dst, at_end, at_line_start);
}

bool scan_path_available(ScanPath path) {
#if defined(__x86_64__)
  // SSE2 is part of every x86-64 processor.
  return path != ScanPath::avx2 || __builtin_cpu_supports("avx2");
#else
  return path == ScanPath::scalar;
#endif
}

bool force_scan_path(ScanPath path) {
  if (!scan_path_available(path)) return false;
  g_path = path;
  g_scan = function_for(path);
  return true;
}

ScanPath current_scan_path() { return g_path; }

const char* scan_path_name(ScanPath path) {
  switch (path) {
    case ScanPath::scalar:
      return "scalar";
    case ScanPath::sse2:
      return "sse2";
    case ScanPath::avx2:
      return "avx2";
  }
  return "?";
}
