// The vector rounds over 32 bytes with AVX2. Built with -mavx2 (CMakeLists.txt);
// the dispatch calls it only where the processor has AVX2, and all it defines
// but its entry is its own, so no code built for AVX2 reaches another caller.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "convert/scan_paths.h"
#include "convert/scan_rounds.h"

namespace {

struct Avx2 {
  static constexpr std::size_t kWidth = 32;
  using Mask = std::uint32_t;
  using Bytes = __m256i;
  static Bytes equal(const unsigned char* at, unsigned char byte) {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                             _mm256_set1_epi8(static_cast<char>(byte)));
  }
  static Bytes both(Bytes a, Bytes b) { return _mm256_and_si256(a, b); }
  static Mask mask(Bytes bytes) { return static_cast<Mask>(_mm256_movemask_epi8(bytes)); }
  static void copy(unsigned char* to, const unsigned char* from) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
  }
  static std::size_t copy_dropping(const unsigned char* in, unsigned char* out, Mask drop) {
    return copy_dropping_by_pieces<Avx2>(in, out, drop);
  }
};

static_assert(Avx2::kWidth == scan_path_named("avx2").width);

}  // namespace

Scan scan_avx2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state) {
  return scan_vectors<Avx2>(in, length, out, room, at_end, state);
}
