// The vector rounds over 16 bytes with SSE2, which every x86-64 processor has.
// Like each file of an instruction set, it is built with that set's flags
// (CMakeLists.txt), and all it defines but its entry is its own.
//
// Kept for processors without AVX2, since it is clearly faster than the
// portable scan: "taskset -c 13 build/bench/hot_paths --benchmark_filter=
// BM_ScanText --benchmark_repetitions=5" (16 MiB of short messages in memory,
// median of five, twice, on a Zen 3 core of a shared machine): portable 2.34,
// SSE2 4.55, AVX2 6.83 GB/s of source turned into records.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "convert/scan_paths.h"
#include "convert/scan_rounds.h"

namespace {

struct Sse2 {
  static constexpr std::size_t kWidth = 16;
  using Mask = std::uint32_t;
  using Bytes = __m128i;
  static Bytes equal(const unsigned char* at, unsigned char byte) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                          _mm_set1_epi8(static_cast<char>(byte)));
  }
  static Bytes both(Bytes a, Bytes b) { return _mm_and_si128(a, b); }
  static Mask mask(Bytes bytes) { return static_cast<Mask>(_mm_movemask_epi8(bytes)); }
  static void copy(unsigned char* to, const unsigned char* from) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
  static std::size_t copy_dropping(const unsigned char* in, unsigned char* out, Mask drop) {
    return copy_dropping_by_pieces<Sse2>(in, out, drop);
  }
};

static_assert(Sse2::kWidth == scan_path_named("sse2").width);

}  // namespace

Scan scan_sse2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state) {
  return scan_vectors<Sse2>(in, length, out, room, at_end, state);
}
