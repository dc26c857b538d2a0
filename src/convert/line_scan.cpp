// The line scan, four ways: a portable one that finds each line end with memchr;
// two that compare 16 or 32 bytes at once and turn the results into bit masks,
// one bit per byte, so that a block of text with no separator costs a few
// instructions; and the 32-byte one with 64-byte blocks of AVX-512 between its
// rounds (see Avx512Blocks). All of them handle a separator line where they find
// it, with the record steps below, and return only when their source or their
// room is used up: a return to a loop at every separator line costs as much per
// message of a mailbox of small messages as the scan itself. Against a build
// whose scan returns there, "bench/run build/quormig --vs THAT_BUILD --pairs 7",
// twice, on a shared machine: small messages 0.86 and 0.85 of its time; the
// other shapes within the noise, 0.90 to 1.03 in one run and 0.67 to 1.21 in the
// other. Callgrind on bench/run's small shape at a tenth of its size, whole run:
// 408 instructions a message against 620.
//
// The SSE2 scan is kept for processors without AVX2 because it is clearly faster
// than the portable one. "build/bench/hot_paths" (BM_ScanText, median of five on
// one core of a shared machine): scalar 2.3, SSE2 3.4, AVX2 4.6 GB/s of source
// turned into records. Whole runs with the path forced at build time, with a
// scan that returns at every separator line, "bench/run SSE2_BUILD --vs
// SCALAR_BUILD --shapes small,mixed --pairs 7": 0.70 of the time on 262 MB
// of small messages, 0.98 on 364 MB of mixed mail, most of whose bytes are in
// long base64 lines.
#include "convert/line_scan.h"

#include <cstdint>
#include <cstring>

#include "convert/separator.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using ScanFunction = Scan (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t, bool, ScanState&);

// The record steps. A separator line at a line start closes the open record with
// its empty line, or writes a record with no lines if none is open; its dot is
// counted, and the line is skipped from its fourth byte on. end_record writes
// end_record_length bytes, begin_record kFromLineLength.
std::size_t end_record_length(const ScanState& state) { return state.in_record ? 1 : kFromLineLength + 1; }

[[gnu::always_inline]] inline std::size_t end_record(unsigned char* to, ScanState& state) {
  std::size_t written = 0;
  if (!state.in_record) {
    std::memcpy(to, kFromLine, kFromLineLength);
    written = kFromLineLength;
  }
  to[written] = '\n';
  state.in_record = false;
  state.in_separator = true;
  state.at_line_start = false;
  ++state.dots;
  return written + 1;
}

[[gnu::always_inline]] inline std::size_t begin_record(unsigned char* to, ScanState& state) {
  std::memcpy(to, kFromLine, kFromLineLength);
  state.in_record = true;
  return kFromLineLength;
}

// The portable scan's place in one call: its arguments, and how far it has come
// in src and in dst.
struct Cursor {
  const unsigned char* src;
  std::size_t length;
  unsigned char* dst;
  std::size_t room;
  bool at_end;
  std::size_t pos;
  std::size_t out;
};

// After a step of the portable scan: it goes on, or the call stops to wait for
// more input, or for more room.
enum class Next { go_on, wait, full };

// Inside a separator line: skips to its line feed, or over all of src.
Next skip_separator_line(Cursor& c, ScanState& state) {
  const auto* lf = static_cast<const unsigned char*>(std::memchr(c.src + c.pos, '\n', c.length - c.pos));
  if (lf == nullptr) {
    c.pos = c.length;
    return Next::go_on;
  }
  c.pos = static_cast<std::size_t>(lf - c.src) + 1;
  state.in_separator = false;
  state.at_line_start = true;
  return Next::go_on;
}

// At a line start: a separator line ends the record; any other line begins one
// if none is open.
Next start_line(Cursor& c, ScanState& state) {
  const unsigned char* line = c.src + c.pos;
  const std::size_t left = c.length - c.pos;
  if (is_separator_line(line, left)) {
    if (c.room - c.out < end_record_length(state)) return Next::full;
    c.out += end_record(c.dst + c.out, state);
    c.pos += kSeparatorMarkerLength;
    return Next::go_on;
  }
  // One or two bytes that may yet become a separator wait for the rest.
  if (!c.at_end && left < kSeparatorMarkerLength && std::memcmp(line, kSeparatorMarker, left) == 0) return Next::wait;
  if (!state.in_record) {
    if (c.room - c.out < kFromLineLength) return Next::full;
    c.out += begin_record(c.dst + c.out, state);
  }
  state.at_line_start = false;
  return Next::go_on;
}

// Inside a line: its text up to its line feed or the end of src, CR LF turned
// into LF, as much as fits.
Next copy_line(Cursor& c, ScanState& state) {
  const unsigned char* from = c.src + c.pos;
  const std::size_t left = c.length - c.pos;
  const auto* lf = static_cast<const unsigned char*>(std::memchr(from, '\n', left));
  std::size_t run = lf == nullptr ? left : static_cast<std::size_t>(lf - from);
  if (lf != nullptr && run > 0 && lf[-1] == '\r') --run;
  if (lf == nullptr && !c.at_end && c.src[c.length - 1] == '\r') --run;  // its LF may open the next block
  const std::size_t fits = c.room - c.out;
  if (run + (lf != nullptr ? 1 : 0) > fits) {
    const std::size_t part = run < fits ? run : fits;
    std::memcpy(c.dst + c.out, from, part);
    c.pos += part;
    c.out += part;
    return Next::full;
  }
  std::memcpy(c.dst + c.out, from, run);
  c.out += run;
  if (lf == nullptr) {
    c.pos += run;
    return c.pos < c.length ? Next::wait : Next::go_on;  // a CR that waits, or the end of src
  }
  c.dst[c.out++] = '\n';
  c.pos = static_cast<std::size_t>(lf - c.src) + 1;
  state.at_line_start = true;
  return Next::go_on;
}

// The portable scan, a step at a time; the vector scans also finish each call
// with it. pos and out are where an earlier pass stopped.
Scan scan_lines(const unsigned char* src, std::size_t length, unsigned char* dst, std::size_t room, bool at_end,
                ScanState& state, std::size_t pos, std::size_t out) {
  Cursor c{src, length, dst, room, at_end, pos, out};
  while (c.pos < c.length) {
    Next next = Next::go_on;
    if (state.in_separator) {
      next = skip_separator_line(c, state);
    } else if (state.at_line_start) {
      next = start_line(c, state);
    } else {
      next = copy_line(c, state);
    }
    if (next != Next::go_on) return {c.pos, c.out, next == Next::full};
  }
  // All of src is judged: at the end of the input, an open record is closed.
  if (at_end && state.in_record) {
    if (c.out == room) return {c.pos, c.out, true};
    dst[c.out++] = '\n';
    state.in_record = false;
  }
  return {c.pos, c.out, false};
}

Scan scan_scalar(const unsigned char* src, std::size_t length, unsigned char* dst, std::size_t room, bool at_end,
                 ScanState& state) {
  return scan_lines(src, length, dst, room, at_end, state, 0, 0);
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

// The masks for the vector at p; they read two bytes past it. A CR is dropped
// where the byte after it, in this vector or the next, is a line feed. The
// separator's 0xFE bytes are compared only where a dash stands at a line start.
// Always inlined, here and below, so that the code is compiled for the
// instruction set of the scan it is part of.
template <class Isa>
[[gnu::always_inline]] inline Masks masks_at(const unsigned char* p) {
  const std::uint32_t lfs = Isa::equal_mask(p, '\n');
  const std::uint32_t drop = Isa::equal_mask(p, '\r') & Isa::equal_mask(p + 1, '\n');
  const std::uint32_t dashes = Isa::equal_mask(p, '-') & (lfs << 1);
  std::uint32_t marker = 0;
  if (dashes != 0) marker = dashes & Isa::equal_mask(p + 1, 0xFE) & Isa::equal_mask(p + 2, 0xFE);
  return Masks{lfs, drop, marker};
}

// Copies one vector's bytes from src to dst, leaving out the bytes in drop, and
// returns how many it wrote. The bytes after the n-th dropped one are copied n
// places back, each piece as a whole vector, since the bytes past it are
// overwritten by the next piece or the next vector; the caller keeps 2 * kWidth
// bytes of room in both.
template <class Isa>
[[gnu::always_inline]] inline std::size_t copy_dropping(const unsigned char* src, unsigned char* dst,
                                                        std::uint32_t drop) {
  Isa::copy(dst, src);
  std::size_t dropped = 0;
  while (drop != 0) {
    const auto at = static_cast<std::size_t>(__builtin_ctz(drop));
    drop &= drop - 1;
    ++dropped;
    Isa::copy(dst + at + 1 - dropped, src + at + 1);
  }
  return Isa::kWidth - dropped;
}

// Inside a separator line, a vector at a time: p moves to the byte after its
// line feed, or to the next vector.
template <class Isa>
[[gnu::always_inline]] inline void skip_separator_vector(const unsigned char*& p, ScanState& s) {
  const std::uint32_t lfs = Isa::equal_mask(p, '\n');
  if (lfs == 0) {
    p += Isa::kWidth;
    return;
  }
  p += __builtin_ctz(lfs) + 1;
  s.in_separator = false;
  s.at_line_start = true;
}

// A separator line at byte at of the vector at p, whose masks are m: the text
// before it ends the record, and the line is skipped at once when its line feed
// is in this vector too.
template <class Isa>
[[gnu::always_inline]] inline void separator_in_vector(const unsigned char*& p, unsigned char*& q, const Masks& m,
                                                       std::size_t at, ScanState& s) {
  const std::uint32_t drop = m.drop & ((std::uint32_t{1} << at) - 1);
  copy_dropping<Isa>(p, q, drop);
  q += at - static_cast<std::size_t>(__builtin_popcount(drop));
  q += end_record(q, s);
  p += at + kSeparatorMarkerLength;
  const std::uint64_t lfs_after = std::uint64_t{m.lf} >> (at + kSeparatorMarkerLength);
  if (lfs_after != 0) {
    p += __builtin_ctzll(lfs_after) + 1;
    s.in_separator = false;
    s.at_line_start = true;
  }
}

// Where a scan may take blocks of kBlock bytes (see Avx512Blocks), and the last
// p and q that one may start at. A block looks at the byte before it, so none
// starts at src.
constexpr std::size_t kBlock = 64;
struct BlockLimits {
  bool fit;  // src and dst have room for one at all
  const unsigned char* first_p;
  const unsigned char* last_p;
  const unsigned char* last_q;
};

// The rounds alone take all of the text.
struct NoBlocks {
  static constexpr bool kUsed = false;
};

// What the AVX-512 scan is compiled for: the AVX2 rounds and the blocks below.
#define QUORMIG_AVX512_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi2,popcnt")))

// With AVX-512 and its byte compress (VBMI2), inside a record, the text goes by
// 64 bytes at a time, a block in a few instructions: its line feeds, CRs and line
// starts are compared into mask registers, and the block is copied without the
// CRs before a line feed by one compress. A separator line closes the record
// where it starts, and where its line feed comes before the limits, the next
// record begins at once: should a separator line follow, it closes that record
// with "\n", and the bytes are those of a record with no lines. A separator line
// whose line feed lies past the limits is left to the rounds. The limits leave a
// block and an AVX2 vector of src and of room: a block reads a byte on either
// side of it and stores 64 bytes, of which those past the ones it keeps are
// written again by what comes next.
//
// Against the same build with the AVX2 rounds alone, "taskset -c 4,5 bench/run
// BUILD --vs BUILD_WITHOUT --dir /tmp --pairs 11", twice (small, mixed, 2x60MiB,
// memory-64MiB, memory-1GiB): 0.77 0.89 0.87 0.83 0.87 and 0.91 0.94 0.89
// 0.88 0.82. The blocks without the separator line in them, which left each one
// to the rounds, gave small messages nothing (0.97, 0.96) and the rest 0.79 to
// 0.91. The same blocks in AVX2, two vectors and their masks at a time, gave
// nothing beyond the noise (1.00, 0.98, 0.83, 0.98, 0.98).
struct Avx512Blocks {
  static constexpr bool kUsed = true;

  // The bytes at p equal to byte.
  QUORMIG_AVX512_TARGET static __mmask64 equal(const unsigned char* p, unsigned char byte) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(static_cast<char>(byte)));
  }

  // Inside a separator line: moves p past its line feed, or returns false once
  // p passes last_p, for the rounds to skip the rest.
  QUORMIG_AVX512_TARGET static bool skip_separator_line(const unsigned char*& p, const unsigned char* last_p,
                                                        ScanState& s) {
    for (; p <= last_p; p += kBlock) {
      if (const __mmask64 lfs = equal(p, '\n'); lfs != 0) {
        p += __builtin_ctzll(lfs) + 1;
        s.in_separator = false;
        s.at_line_start = true;
        return true;
      }
    }
    return false;
  }

  // Takes blocks from p and q, with the rounds' state s, for as long as they
  // may. A line start is a byte after a line feed, so the byte before a block
  // tells whether its first byte starts a line; the state tells the same, and a
  // line that it says starts with a dash is left to the rounds.
  QUORMIG_AVX512_TARGET static void take(const unsigned char*& p, unsigned char*& q, const BlockLimits& limits,
                                         ScanState& s) {
    if (s.at_line_start && *p == '-') return;
    while (p <= limits.last_p && q <= limits.last_q) {
      const __m512i bytes = _mm512_loadu_si512(p);
      const __mmask64 drop = _mm512_mask_cmpeq_epi8_mask(equal(p + 1, '\n'), bytes, _mm512_set1_epi8('\r'));
      const __mmask64 dash_starts = _mm512_mask_cmpeq_epi8_mask(equal(p - 1, '\n'), bytes, _mm512_set1_epi8('-'));
      if (dash_starts != 0) {
        if (const __mmask64 separators = dash_starts & equal(p + 1, 0xFE) & equal(p + 2, 0xFE); separators != 0) {
          const auto at = static_cast<unsigned>(__builtin_ctzll(separators));
          const __mmask64 kept = ~drop & ((std::uint64_t{1} << at) - 1);
          _mm512_storeu_si512(q, _mm512_maskz_compress_epi8(kept, bytes));
          q += __builtin_popcountll(kept);
          q += end_record(q, s);
          p += at + kSeparatorMarkerLength;
          if (!skip_separator_line(p, limits.last_p, s)) return;
          if (q > limits.last_q) return;
          q += begin_record(q, s);
          continue;
        }
      }
      _mm512_storeu_si512(q, _mm512_maskz_compress_epi8(_knot_mask64(drop), bytes));
      q += kBlock - static_cast<std::size_t>(__builtin_popcountll(drop));
      p += kBlock;
      s.at_line_start = p[-1] == '\n';
    }
  }
};

// The vector scan's rounds, one vector or one record step each, from p and q
// for as long as a round may start: at last_p at the latest, which leaves two
// vectors of src, and at last_q, which leaves room for a From line and two vectors.
// Where Blocks takes blocks, the text of a record is offered to it first.
template <class Isa, class Blocks>
[[gnu::always_inline]] inline void vector_rounds(const unsigned char*& p, unsigned char*& q,
                                                 const unsigned char* last_p, const unsigned char* last_q,
                                                 const BlockLimits& blocks, ScanState& s) {
  constexpr std::size_t kWidth = Isa::kWidth;
  constexpr std::uint32_t kAll = kWidth == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kWidth) - 1;
  while (p <= last_p && q <= last_q) {
    if (s.in_separator) {
      skip_separator_vector<Isa>(p, s);
      continue;
    }
    if constexpr (Blocks::kUsed) {
      if (s.in_record && blocks.fit && p >= blocks.first_p && p <= blocks.last_p && q <= blocks.last_q) {
        const unsigned char* const before = p;
        Blocks::take(p, q, blocks, s);
        // At the blocks' limits, or where they leave a separator line, the
        // rounds go on from there.
        if (p != before) continue;
      }
    }
    // The masks see only line starts after a line feed inside the vector, so
    // the one at the vector's first byte is judged here, and a message's first
    // byte begins its record.
    if (s.at_line_start) {
      if (is_separator_line(p, kSeparatorMarkerLength)) {
        q += end_record(q, s);
        p += kSeparatorMarkerLength;
        continue;
      }
      if (!s.in_record) q += begin_record(q, s);
    }
    const Masks m = masks_at<Isa>(p);
    if (const std::uint32_t separator = m.separator & kAll; separator != 0) {
      separator_in_vector<Isa>(p, q, m, static_cast<std::size_t>(__builtin_ctz(separator)), s);
      continue;
    }
    q += copy_dropping<Isa>(p, q, m.drop & kAll);
    p += kWidth;
    s.at_line_start = ((m.lf >> (kWidth - 1)) & 1U) != 0;
  }
}

// The vector scan, then the scalar one for the rest: a vector's masks read two
// bytes past it, and a round writes a From line and then up to a vector past the
// vector it copies. The rounds work on pointers and a local copy of the state,
// which keeps them all in registers: the compiler must assume that a byte
// written to dst may change what a reference points at. Callgrind on bench/run's
// small shape at a tenth of its size: 455 instructions a message with indexes
// and the state behind a reference, 384 like this.
template <class Isa, class Blocks = NoBlocks>
[[gnu::always_inline]] inline Scan scan_vectors(const unsigned char* src, std::size_t length, unsigned char* dst,
                                                std::size_t room, bool at_end, ScanState& state) {
  constexpr std::size_t kWidth = Isa::kWidth;
  constexpr std::size_t kRoundRoom = kFromLineLength + 2 * kWidth;
  constexpr std::size_t kBlockRoom = kBlock + kWidth;
  ScanState s = state;
  const unsigned char* p = src;
  unsigned char* q = dst;
  if (length >= 2 * kWidth && room >= kRoundRoom) {
    BlockLimits blocks{Blocks::kUsed && length >= kBlockRoom && room >= kBlockRoom, src + 1, src, dst};
    if (blocks.fit) {
      blocks.last_p = src + length - kBlockRoom;
      blocks.last_q = dst + room - kBlockRoom;
    }
    vector_rounds<Isa, Blocks>(p, q, src + length - 2 * kWidth, dst + room - kRoundRoom, blocks, s);
  }
  state = s;
  return scan_lines(src, length, dst, room, at_end, state, static_cast<std::size_t>(p - src),
                    static_cast<std::size_t>(q - dst));
}

// SSE2 is part of every x86-64 processor.
Scan scan_sse2(const unsigned char* src, std::size_t length, unsigned char* dst, std::size_t room, bool at_end,
               ScanState& state) {
  return scan_vectors<Sse2>(src, length, dst, room, at_end, state);
}

__attribute__((target("avx2"))) Scan scan_avx2(const unsigned char* src, std::size_t length, unsigned char* dst,
                                               std::size_t room, bool at_end, ScanState& state) {
  return scan_vectors<Avx2>(src, length, dst, room, at_end, state);
}

// The AVX2 rounds, with AVX-512 blocks between them.
QUORMIG_AVX512_TARGET Scan scan_avx512(const unsigned char* src, std::size_t length, unsigned char* dst,
                                       std::size_t room, bool at_end, ScanState& state) {
  return scan_vectors<Avx2, Avx512Blocks>(src, length, dst, room, at_end, state);
}

bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx2");
}

#endif

ScanFunction function_for(ScanPath path) noexcept {
  switch (path) {
#if defined(__x86_64__)
    case ScanPath::avx512:
      return scan_avx512;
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
  if (has_avx512()) return ScanPath::avx512;
  return __builtin_cpu_supports("avx2") ? ScanPath::avx2 : ScanPath::sse2;
#else
  return ScanPath::scalar;
#endif
}

// Chosen once, before main; changed only by force_scan_path.
ScanPath g_path = best_path();
ScanFunction g_scan = function_for(g_path);

}  // namespace

Scan scan_text(const unsigned char* src, std::size_t length, unsigned char* dst, std::size_t room, bool at_end,
               ScanState& state) {
  return g_scan(src, length, dst, room, at_end, state);
}

bool scan_path_available(ScanPath path) {
#if defined(__x86_64__)
  // SSE2 is part of every x86-64 processor.
  if (path == ScanPath::avx512) return has_avx512();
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
    case ScanPath::avx512:
      return "avx512";
  }
  return "?";
}
