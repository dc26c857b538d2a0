// The record steps that the portable scan and the vector rounds share, and the
// portable scan's entry for the rounds to finish a call with. A separator line
// at a line start closes the open record with its empty line, or writes a record
// with no lines if none is open; the separator is counted, and the line is
// skipped from its fourth byte on.
//
// The steps are static: each file that includes this header compiles a copy of
// its own, so that the copy in a file built for AVX2 or AVX-512 is never the one
// that the linker hands to code that runs on any x86-64 processor.
#pragma once

#include <cstddef>
#include <cstring>

#include "convert/line_scan.h"

// What end_record writes.
[[gnu::always_inline]] static inline std::size_t end_record_length(const ScanState& state) {
  return state.in_record ? 1 : kFromLineLength + 1;
}

// At a separator line: closes the record, and the line is skipped from here on.
// Returns the bytes written at out, end_record_length(state) of them.
[[gnu::always_inline]] static inline std::size_t end_record(unsigned char* out, ScanState& state) {
  std::size_t written = 0;
  if (!state.in_record) {
    std::memcpy(out, kFromLine, kFromLineLength);
    written = kFromLineLength;
  }
  out[written] = '\n';
  state.in_record = false;
  state.in_separator = true;
  state.at_line_start = false;
  ++state.separators;
  return written + 1;
}

// At a message's first byte: writes its From line, kFromLineLength bytes at out.
[[gnu::always_inline]] static inline std::size_t begin_record(unsigned char* out, ScanState& state) {
  std::memcpy(out, kFromLine, kFromLineLength);
  state.in_record = true;
  return kFromLineLength;
}

// The portable scan from in_pos of in and out_pos of out, where a vector scan
// stopped: the vector scans finish every call with it.
Scan write_records_portable(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room,
                            bool at_end, ScanState& state, std::size_t in_pos, std::size_t out_pos);
