// The line scan, three ways: a portable one that finds each line end with memchr,
// and two that compare 16 or 32 bytes at once and turn the results into bit masks,
// one bit per byte, so that a block of text with no separator costs a few instructions.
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

Scan scan_scalar(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end,
                 bool& at_line_start) {
  return scan_lines(src, length, dst, at_end, at_line_start, 0, 0);
}

#if defined(__x86_64__)

// For one vector of kWidth bytes, the bit masks that the vector scans compute.
struct Masks {
  std::uint32_t lf;         // line feeds
  std::uint32_t drop;       // CRs followed by a line feed
  std::uint32_t separator;  // '-' 0xFE 0xFE at a line start other than the vector's first byte
};

// Copies one vector's bytes from src to dst, leaving out the bytes in drop, and
// returns how many it wrote. Each piece is copied as a whole vector, since the
// bytes past it are overwritten by the next piece or the next vector; the caller
// keeps 2 * kWidth bytes of room in both. Always inlined, here and below, so that
// the code is compiled for the instruction set of the scan it is part of.
template <std::size_t kWidth, class CopyFunction>
[[gnu::always_inline]] inline std::size_t copy_dropping(const unsigned char* src, unsigned char* dst,
                                                        std::uint32_t drop, CopyFunction copy) {
  copy(dst, src);
  std::size_t from = 0;
  std::size_t to = 0;
  while (drop != 0) {
    const auto at = static_cast<std::size_t>(__builtin_ctz(drop));
    drop &= drop - 1;
    to += at - from;
    from = at + 1;
    copy(dst + to, src + from);
  }
  return to + kWidth - from;
}

// The loop the vector scans share: masks(p) gives the masks for the vector at p,
// copy(to, from) copies one vector.
// It leaves the last 2 * kWidth bytes to the scalar code: a vector's masks read
// two bytes past it, and copy_dropping writes up to a vector past it.
template <std::size_t kWidth, class MaskFunction, class CopyFunction>
[[gnu::always_inline]] inline Scan scan_vectors(const unsigned char* src, std::size_t length, unsigned char* dst,
                                                bool at_end, bool& at_line_start, MaskFunction masks,
                                                CopyFunction copy) {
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
    const Masks m = masks(src + pos);
    if (const std::uint32_t separator = m.separator & kAll; separator != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctz(separator));
      const std::uint32_t drop = m.drop & ((std::uint32_t{1} << at) - 1);
      copy_dropping<kWidth>(src + pos, dst + out, drop, copy);
      at_line_start = true;
      return {pos + at, out + at - static_cast<std::size_t>(__builtin_popcount(drop)), true};
    }
    out += copy_dropping<kWidth>(src + pos, dst + out, m.drop & kAll, copy);
    pos += kWidth;
    line_start = ((m.lf >> (kWidth - 1)) & 1U) != 0;
  }
  at_line_start = line_start;
  return scan_lines(src, length, dst, at_end, at_line_start, pos, out);
}

// SSE2 is part of every x86-64 processor.
Scan scan_sse2(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start) {
  return scan_vectors<16>(src, length, dst, at_end, at_line_start, [](const unsigned char* p) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = [](__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); };
    const std::uint32_t lfs = mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('\n')));
    const std::uint32_t crs = mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('\r')));
    const std::uint32_t dashes = mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('-'))) & (lfs << 1);
    std::uint32_t marker = 0;
    if (dashes != 0) {
      const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
      marker = dashes & mask(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fe)) &
               mask(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), fe));
    }
    return Masks{lfs, crs & ((lfs >> 1) | ((p[16] == '\n' ? 1U : 0U) << 15)), marker};
  },
  [](unsigned char* to, const unsigned char* from) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  });
}

__attribute__((target("avx2"))) Scan scan_avx2(const unsigned char* src, std::size_t length, unsigned char* dst,
                                               bool at_end, bool& at_line_start) {
  return scan_vectors<32>(src, length, dst, at_end, at_line_start, [](const unsigned char* p)
                                                                       __attribute__((target("avx2"))) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto mask = [](__m256i v) __attribute__((target("avx2"))) {
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    };
    const std::uint32_t lfs = mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n')));
    const std::uint32_t crs = mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\r')));
    const std::uint32_t dashes = mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('-'))) & (lfs << 1);
    std::uint32_t marker = 0;
    if (dashes != 0) {
      const __m256i fe = _mm256_set1_epi8(static_cast<char>(0xFE));
      marker = dashes & mask(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), fe)) &
               mask(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2)), fe));
    }
    return Masks{lfs, crs & ((lfs >> 1) | ((p[32] == '\n' ? 1U : 0U) << 31)), marker};
  },
  [](unsigned char* to, const unsigned char* from) __attribute__((target("avx2"))) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  });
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
