// The vector scan, written once over a small type per instruction set, Isa:
//   Isa::kWidth                     the bytes of one vector: 16, 32 or 64
//   Isa::Mask                       an unsigned integer with a bit a byte of a vector
//   Isa::Bytes                      the result of a byte compare, in the set's own form
//   Isa::equal(at, byte)            the vector's bytes at `at` equal to byte, as Bytes
//   Isa::both(a, b)                 the bytes in a and in b
//   Isa::mask(bytes)                Bytes as a Mask
//   Isa::copy_dropping(in, out, drop)
//                                   copies the vector at in to out leaving out the
//                                   bytes in drop, and returns how many it wrote;
//                                   it may store up to 2 * kWidth bytes at out, of
//                                   which those past the count are written again by
//                                   what comes next
// Included only by the file of each instruction set, which defines its Isa in an
// anonymous namespace and is built for that set alone. Everything here is a
// template over that Isa, or static, so that no function compiled for one set is
// shared with code built for another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/line_scan.h"
#include "convert/scan_steps.h"
#include "convert/separator.h"

// The lowest bit set in mask, which is not 0.
template <class Mask>
[[gnu::always_inline]] static inline std::size_t lowest_bit(Mask mask) {
  if constexpr (sizeof(Mask) > sizeof(unsigned)) {
    return static_cast<std::size_t>(__builtin_ctzll(mask));
  } else {
    return static_cast<std::size_t>(__builtin_ctz(mask));
  }
}

// Copies a vector without the bytes in drop, for an instruction set that has
// no compress: the bytes after the n-th dropped one are copied n places back,
// each piece as a whole vector with Isa::copy, since the bytes past it are
// overwritten by the next piece or the next vector.
template <class Isa>
[[gnu::always_inline]] static inline std::size_t copy_dropping_by_pieces(const unsigned char* in, unsigned char* out,
                                                                         typename Isa::Mask drop) {
  Isa::copy(out, in);
  std::size_t dropped = 0;
  while (drop != 0) {
    const std::size_t at = lowest_bit(drop);
    drop &= drop - 1;
    ++dropped;
    Isa::copy(out + at + 1 - dropped, in + at + 1);
  }
  return Isa::kWidth - dropped;
}

// A Mask of the vector's bytes at `at` equal to byte.
template <class Isa>
[[gnu::always_inline]] static inline typename Isa::Mask equal_mask(const unsigned char* at, unsigned char byte) {
  return Isa::mask(Isa::equal(at, byte));
}

// The CRs of the vector at in that a line feed follows, in this vector or the
// next: the CRs that the copy drops. Reads a byte past the vector.
template <class Isa>
[[gnu::always_inline]] static inline typename Isa::Bytes crs_before_lf(const unsigned char* in) {
  return Isa::both(Isa::equal(in, '\r'), Isa::equal(in + 1, '\n'));
}

// Of the dashes at line starts in the vector at in, those that begin a
// separator marker. Reads two bytes past the vector.
template <class Isa>
[[gnu::always_inline]] static inline typename Isa::Mask markers_among(const unsigned char* in,
                                                                      typename Isa::Mask dashes) {
  return dashes & equal_mask<Isa>(in + 1, kSeparatorMarker[1]) & equal_mask<Isa>(in + 2, kSeparatorMarker[2]);
}

// For one vector, the masks that the rounds compute.
template <class Isa>
struct Masks {
  typename Isa::Mask lf;         // line feeds
  typename Isa::Mask drop;       // CRs followed by a line feed
  typename Isa::Mask separator;  // '-' 0xFE 0xFE at a line start; masks_at's leave out the vector's first byte
};

// The masks for the vector at in; they read two bytes past it. The separator's
// 0xFE bytes are compared only where a dash stands at a line start, which the
// line feeds inside the vector show: this round reads nothing before in.
// Only the vector's own bytes count: a mask wider than the vector keeps none past it.
template <class Isa>
[[gnu::always_inline]] static inline Masks<Isa> masks_at(const unsigned char* in) {
  using Mask = typename Isa::Mask;
  constexpr Mask kAll = Isa::kWidth == 8 * sizeof(Mask) ? ~Mask{0} : (Mask{1} << Isa::kWidth) - 1;
  const Mask lfs = equal_mask<Isa>(in, '\n');
  const Mask drop = Isa::mask(crs_before_lf<Isa>(in));
  const Mask dashes = equal_mask<Isa>(in, kSeparatorMarker[0]) & (lfs << 1) & kAll;
  const Mask marker = dashes != 0 ? markers_among<Isa>(in, dashes) : 0;
  return Masks<Isa>{lfs, drop & kAll, marker};
}

// Inside a separator line, a vector at a time: in moves to the byte after its
// line feed, or to the next vector.
template <class Isa>
[[gnu::always_inline]] static inline void skip_separator_vector(const unsigned char*& in, ScanState& state) {
  const typename Isa::Mask lfs = equal_mask<Isa>(in, '\n');
  if (lfs == 0) {
    in += Isa::kWidth;
    return;
  }
  in += lowest_bit(lfs) + 1;
  state.in_separator = false;
  state.at_line_start = true;
}

// A separator line at byte at of the vector at in, whose masks are m: the text
// before it ends the record, and the line is skipped at once when its line feed
// is in this vector too.
template <class Isa>
[[gnu::always_inline]] static inline void separator_in_vector(const unsigned char*& in, unsigned char*& out,
                                                              const Masks<Isa>& m, std::size_t at, ScanState& state) {
  using Mask = typename Isa::Mask;
  const Mask before = (Mask{1} << at) - 1;
  // The whole vector is copied; what the copy counts past byte at is left out.
  out += Isa::copy_dropping(in, out, m.drop & before) - (Isa::kWidth - at);
  out += end_record(out, state);
  in += at + kSeparatorMarkerLength;
  const std::size_t shift = at + kSeparatorMarkerLength;
  if (shift >= Isa::kWidth) return;  // the line's bytes after the marker are in the next vector
  if (const Mask lfs_after = m.lf >> shift; lfs_after != 0) {
    in += lowest_bit(lfs_after) + 1;
    state.in_separator = false;
    state.at_line_start = true;
  }
}

// At a line start, which in stands at: a separator line closes the record and
// is skipped from its fourth byte on; any other line begins a record if none is
// open. Reads three bytes at in.
[[gnu::always_inline]] static inline void start_line_vector(const unsigned char*& in, unsigned char*& out,
                                                            ScanState& state) {
  if (in[0] == kSeparatorMarker[0] && in[1] == kSeparatorMarker[1] && in[2] == kSeparatorMarker[2]) {
    out += end_record(out, state);
    in += kSeparatorMarkerLength;
    return;
  }
  if (!state.in_record) out += begin_record(out, state);
}

// How far past its marker the plain rounds look for a separator line's line
// feed before they leave a longer line to the rounds' own skip.
inline constexpr std::size_t kShortSeparatorLine = 64;

// The plain rounds, inside a record's text, with the byte before in read: the
// vector's CRs that a line feed follows, and its dashes that one precedes (the
// line starts, the vector's first byte among them), each a compare of the
// vector with its neighbour a byte on, and no state looked at. Where no such
// dash begins a separator marker, as in nearly every vector, the vector is
// copied without those CRs: a vector without any is one store, in the copy's
// own loop or compress, so it takes no branch of its own, which measured
// faster than one. A separator line that they find closes the record; one
// whose line feed is within kShortSeparatorLine bytes after its marker is
// skipped, and the next line judged, without leaving them. They stop where a
// round may not start, within a longer separator line, or at one that follows
// another at once, and leave the state as the rounds keep it.
template <class Isa>
[[gnu::always_inline]] static inline void plain_rounds(const unsigned char*& in, unsigned char*& out,
                                                       const unsigned char* last_in, const unsigned char* last_out,
                                                       ScanState& state) {
  using Mask = typename Isa::Mask;
  while (in <= last_in && out <= last_out) {
    const Mask drop = Isa::mask(crs_before_lf<Isa>(in));
    const Mask dashes = Isa::mask(Isa::both(Isa::equal(in, kSeparatorMarker[0]), Isa::equal(in - 1, '\n')));
    const Mask markers = dashes != 0 ? markers_among<Isa>(in, dashes) : 0;
    if (markers == 0) {
      out += Isa::copy_dropping(in, out, drop);
      in += Isa::kWidth;
      continue;
    }
    const Masks<Isa> m{equal_mask<Isa>(in, '\n'), drop, markers};
    separator_in_vector<Isa>(in, out, m, lowest_bit(markers), state);
    for (std::size_t skipped = 0; skipped < kShortSeparatorLine / Isa::kWidth; ++skipped) {
      if (!state.in_separator || in > last_in) break;
      skip_separator_vector<Isa>(in, state);
    }
    if (state.in_separator || in > last_in) break;
    start_line_vector(in, out, state);
    if (state.in_separator) break;
  }
  if (!state.in_separator) state.at_line_start = in[-1] == '\n';
}

// The rounds, one vector or one record step each, from in_at and out_at for as
// long as a round may start: at last_in at the latest, which leaves two vectors
// of input, and at last_out, which leaves room for a From line and two vectors.
// After each round that leaves a record open, the plain rounds go on from there.
// They work on local copies of the pointers and the state, which keeps them all
// in registers: the compiler must assume that a byte written to out may change
// what a reference points at. A function of its own, so that what the call
// needs after the rounds does not hold registers through them: inlined, the
// ends of the rounds were kept on the stack instead, at 2 to 4 % of the time
// of a run of large messages.
template <class Isa>
[[gnu::noinline]] static void vector_rounds(const unsigned char*& in_at, unsigned char*& out_at,
                                            const unsigned char* last_in, const unsigned char* last_out,
                                            ScanState& state_at) {
  const unsigned char* in = in_at;
  unsigned char* out = out_at;
  ScanState state = state_at;
  while (in <= last_in && out <= last_out) {
    if (state.in_separator) {
      skip_separator_vector<Isa>(in, state);
      continue;
    }
    // The masks see only line starts after a line feed inside the vector, so
    // the one at the vector's first byte is judged here, and a message's first
    // byte begins its record.
    if (state.at_line_start) {
      start_line_vector(in, out, state);
      if (state.in_separator) continue;
    }
    const Masks<Isa> m = masks_at<Isa>(in);
    if (m.separator != 0) {
      separator_in_vector<Isa>(in, out, m, lowest_bit(m.separator), state);
      continue;
    }
    out += Isa::copy_dropping(in, out, m.drop);
    in += Isa::kWidth;
    state.at_line_start = ((m.lf >> (Isa::kWidth - 1)) & 1U) != 0;
    // The byte before in is now this call's own.
    plain_rounds<Isa>(in, out, last_in, last_out, state);
  }
  in_at = in;
  out_at = out;
  state_at = state;
}

// The vector scan, then the portable one for the rest: a vector's masks read
// two bytes past it, and a round writes a From line and then up to two vectors.
// The result says how much of in the rounds took (Scan::vector_consumed).
template <class Isa>
[[gnu::always_inline]] static inline Scan scan_vectors(const unsigned char* in, std::size_t length, unsigned char* out,
                                                       std::size_t room, bool at_end, ScanState& state) {
  constexpr std::size_t kRoundRoom = kFromLineLength + 2 * Isa::kWidth;
  const unsigned char* in_at = in;
  unsigned char* out_at = out;
  if (length >= 2 * Isa::kWidth && room >= kRoundRoom) {
    vector_rounds<Isa>(in_at, out_at, in + length - 2 * Isa::kWidth, out + room - kRoundRoom, state);
  }
  Scan scan = write_records_portable(in, length, out, room, at_end, state, static_cast<std::size_t>(in_at - in),
                                     static_cast<std::size_t>(out_at - out));
  scan.vector_consumed = static_cast<std::size_t>(in_at - in);
  return scan;
}
