// The portable scan, a step at a time: the scan of processors without vector
// paths, and the one that finishes each vector call. Each rule is a step here,
// and once more in the generic rounds (convert/scan_rounds.h):
//   skip the separator line    skip_separator_line   skip_separator_vector
//   separator at a line start  start_line            start_line_vector, markers_among
//   CR before LF               copy_line             crs_before_lf, Isa::copy_dropping
#include <cstring>

#include "convert/line_scan.h"
#include "convert/scan_paths.h"
#include "convert/scan_steps.h"
#include "convert/separator.h"

namespace {

// The portable scan's place in one call: its arguments, and how far it has come
// in in and in out.
struct Cursor {
  const unsigned char* in;
  std::size_t length;
  unsigned char* out;
  std::size_t room;
  bool at_end;
  std::size_t in_pos;
  std::size_t out_pos;
};

// After a step of the portable scan: it goes on, or the call stops to wait for
// more input, or for more room.
enum class Next { go_on, wait, out_of_room };

// Inside a separator line: skips to its line feed, or over all of in.
Next skip_separator_line(Cursor& c, ScanState& state) {
  const auto* lf = static_cast<const unsigned char*>(std::memchr(c.in + c.in_pos, '\n', c.length - c.in_pos));
  if (lf == nullptr) {
    c.in_pos = c.length;
    return Next::go_on;
  }
  c.in_pos = static_cast<std::size_t>(lf - c.in) + 1;
  state.in_separator = false;
  state.at_line_start = true;
  return Next::go_on;
}

// At a line start: a separator line ends the record; any other line begins one
// if none is open.
Next start_line(Cursor& c, ScanState& state) {
  const unsigned char* line = c.in + c.in_pos;
  const std::size_t left = c.length - c.in_pos;
  if (is_separator_line(line, left)) {
    if (c.room - c.out_pos < end_record_length(state)) return Next::out_of_room;
    c.out_pos += end_record(c.out + c.out_pos, state);
    c.in_pos += kSeparatorMarkerLength;
    return Next::go_on;
  }
  // One or two bytes that may yet become a separator wait for the rest.
  if (!c.at_end && left < kSeparatorMarkerLength && std::memcmp(line, kSeparatorMarker, left) == 0) return Next::wait;
  if (!state.in_record) {
    if (c.room - c.out_pos < kFromLineLength) return Next::out_of_room;
    c.out_pos += begin_record(c.out + c.out_pos, state);
  }
  state.at_line_start = false;
  return Next::go_on;
}

// Inside a line: its text up to its line feed or the end of in, CR LF turned
// into LF, as much as fits.
Next copy_line(Cursor& c, ScanState& state) {
  const unsigned char* from = c.in + c.in_pos;
  const std::size_t left = c.length - c.in_pos;
  const auto* lf = static_cast<const unsigned char*>(std::memchr(from, '\n', left));
  std::size_t run = lf == nullptr ? left : static_cast<std::size_t>(lf - from);
  if (lf != nullptr && run > 0 && lf[-1] == '\r') --run;
  if (lf == nullptr && !c.at_end && c.in[c.length - 1] == '\r') --run;  // its LF may open the next block
  const std::size_t fits = c.room - c.out_pos;
  if (run + (lf != nullptr ? 1 : 0) > fits) {
    const std::size_t part = run < fits ? run : fits;
    std::memcpy(c.out + c.out_pos, from, part);
    c.in_pos += part;
    c.out_pos += part;
    return Next::out_of_room;
  }
  std::memcpy(c.out + c.out_pos, from, run);
  c.out_pos += run;
  if (lf == nullptr) {
    c.in_pos += run;
    return c.in_pos < c.length ? Next::wait : Next::go_on;  // a CR that waits, or the end of in
  }
  c.out[c.out_pos++] = '\n';
  c.in_pos = static_cast<std::size_t>(lf - c.in) + 1;
  state.at_line_start = true;
  return Next::go_on;
}

}  // namespace

Scan write_records_portable(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room,
                            bool at_end, ScanState& state, std::size_t in_pos, std::size_t out_pos) {
  Cursor c{in, length, out, room, at_end, in_pos, out_pos};
  while (c.in_pos < c.length) {
    Next next = Next::go_on;
    if (state.in_separator) {
      next = skip_separator_line(c, state);
    } else if (state.at_line_start) {
      next = start_line(c, state);
    } else {
      next = copy_line(c, state);
    }
    if (next != Next::go_on) return {c.in_pos, c.out_pos, next == Next::out_of_room, 0};
  }
  // All of in is judged: at the end of the input, an open record is closed.
  if (at_end && state.in_record) {
    if (c.out_pos == room) return {c.in_pos, c.out_pos, true, 0};
    out[c.out_pos++] = '\n';
    state.in_record = false;
  }
  return {c.in_pos, c.out_pos, false, 0};
}

Scan scan_portable(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state) {
  return write_records_portable(in, length, out, room, at_end, state, 0, 0);
}
