// Checks an emulator's AVX-512 byte compress and byte compare, the two
// instructions that the AVX-512 scan stands on, against a scalar model before
// anything else runs there: masks with 0 to 64 bits set (the lowest k, the
// highest k, and random ones of k bits), each compressed into a register with
// zeroing (as the scan does) and stored to memory (VPCOMPRESSB's other form),
// and each vector compared with one byte. Prints one line with the counts,
// and each wrong result; exits 0 only if none was wrong. Built static, with
// the AVX-512 flags, for the guest (tools/ci-checks avx512).
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint64_t next_random(uint64_t* state) {
  // xorshift64*: a fixed sequence, the same masks in every run.
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  return *state * 2685821657736338717ULL;
}

// A mask of k bits set at random places.
static uint64_t random_mask(uint64_t* state, int k) {
  uint64_t mask = 0;
  while (__builtin_popcountll(mask) < k) mask |= 1ULL << (next_random(state) % 64);
  return mask;
}

static int wrong = 0;

static void report(const char* what, uint64_t mask, int at) {
  if (++wrong <= 20) printf("compress check: WRONG %s, mask %016llx, byte %d\n", what, (unsigned long long)mask, at);
}

static void check_compress(uint64_t mask, const unsigned char in[64]) {
  unsigned char model[64] = {0};
  int kept = 0;
  for (int i = 0; i < 64; ++i) {
    if (mask >> i & 1) model[kept++] = in[i];
  }
  const __m512i vector = _mm512_loadu_si512(in);
  unsigned char zeroed[64];
  _mm512_storeu_si512(zeroed, _mm512_maskz_compress_epi8(_cvtu64_mask64(mask), vector));
  for (int i = 0; i < 64; ++i) {
    if (zeroed[i] != model[i]) {
      report("compress into a register, zeroing", mask, i);
      break;
    }
  }
  // The store form writes the kept bytes alone and leaves the rest as it was.
  unsigned char stored[64];
  memset(stored, 0xA5, sizeof stored);
  _mm512_mask_compressstoreu_epi8(stored, _cvtu64_mask64(mask), vector);
  for (int i = 0; i < 64; ++i) {
    if (stored[i] != (i < kept ? model[i] : 0xA5)) {
      report("compress to memory", mask, i);
      break;
    }
  }
}

static void check_compare(const unsigned char in[64], unsigned char byte) {
  uint64_t model = 0;
  for (int i = 0; i < 64; ++i) model |= (uint64_t)(in[i] == byte) << i;
  const uint64_t got = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(in), _mm512_set1_epi8((char)byte)));
  if (got != model) report("byte compare", got ^ model, __builtin_ctzll(got ^ model));
}

int main(void) {
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
      !__builtin_cpu_supports("avx512vbmi2")) {
    puts("compress check: this processor lacks AVX-512 F, BW or VBMI2");
    return 1;
  }
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  unsigned char in[64];
  int masks = 0, compares = 0;
  for (int k = 0; k <= 64; ++k) {
    for (int trial = 0; trial < 40; ++trial) {
      uint64_t mask;
      if (trial == 0) {
        mask = k == 64 ? ~0ULL : (1ULL << k) - 1;
      } else if (trial == 1) {
        mask = k == 0 ? 0 : ~0ULL << (64 - k);
      } else {
        mask = random_mask(&state, k);
      }
      // Distinct bytes, so that a byte from the wrong place shows; a few of
      // them CR and LF, the bytes that the scan compares with.
      for (int i = 0; i < 64; ++i) in[i] = (unsigned char)(1 + i + 64 * (trial % 3));
      for (int i = 0; i < 8; ++i) in[next_random(&state) % 64] = i % 2 == 0 ? '\r' : '\n';
      check_compress(mask, in);
      check_compare(in, '\r');
      check_compare(in, '\n');
      check_compare(in, in[k % 64]);
      ++masks;
      compares += 3;
    }
  }
  printf("compress check: %d masks of 0 to 64 bits, %d compares, %d wrong\n", masks, compares, wrong);
  return wrong == 0 ? 0 : 1;
}
