// The vector rounds over 64 bytes with AVX-512: its byte compares give the
// masks, and its byte compress (VBMI2) is the copy that drops the CRs, one
// instruction for a whole vector. Built with the flags of those sets
// (CMakeLists.txt); the dispatch calls it only where the processor has them
// all, and all it defines but its entry is its own.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "convert/scan_paths.h"
#include "convert/scan_rounds.h"

namespace {

struct Avx512 {
  static constexpr std::size_t kWidth = 64;
  using Mask = std::uint64_t;
  // A compare gives its mask register at once.
  using Bytes = __mmask64;
  static Bytes equal(const unsigned char* at, unsigned char byte) {
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), _mm512_set1_epi8(static_cast<char>(byte)));
  }
  static Bytes both(Bytes a, Bytes b) { return _kand_mask64(a, b); }
  static Mask mask(Bytes bytes) { return _cvtmask64_u64(bytes); }
  // Stores 64 bytes: the kept ones, then zeros.
  static std::size_t copy_dropping(const unsigned char* in, unsigned char* out, Mask drop) {
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(_cvtu64_mask64(~drop), _mm512_loadu_si512(in)));
    return kWidth - static_cast<std::size_t>(_mm_popcnt_u64(drop));
  }
};

static_assert(Avx512::kWidth == scan_path_named("avx512").width);

}  // namespace

Scan scan_avx512(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                 ScanState& state) {
  return scan_vectors<Avx512>(in, length, out, room, at_end, state);
}
