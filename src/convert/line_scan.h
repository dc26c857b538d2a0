// The line scan: writes the mbox records of the message text that follows the
// first separator line. It finds line ends, CR LF pairs and separator lines at line
// starts, copies the text between them in bulk with CR LF turned into LF, and at a
// separator line closes the record, counts the line's dot, skips the line and begins
// the next record, without returning to its caller. It looks at 16 or 32 bytes at a
// time (SSE2, or AVX2 where the processor has it) where it has room to, and at 64
// inside a record where the processor has AVX-512 with its byte compress.
#pragma once

#include <cstddef>

// The line every record starts with.
inline constexpr char kFromLine[] = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";
inline constexpr std::size_t kFromLineLength = sizeof kFromLine - 1;

// Where the scan stands in the text, from one call to the next.
struct ScanState {
  bool in_separator;   // inside a separator line, which is skipped up to its line feed
  bool at_line_start;  // the next byte starts a line
  bool in_record;      // a record is open: its From line is written, its empty line not yet
  std::size_t dots;    // separator lines found, for the caller to show and set back to 0
};

// The state at the source's first separator line, whose dot the caller shows: the
// line is skipped, and the byte after it begins the first message.
inline constexpr ScanState kAfterFirstSeparator{true, false, false, 0};

// What one scan_text call did.
struct Scan {
  std::size_t consumed;  // source bytes taken
  std::size_t produced;  // bytes written to the destination
  bool full;             // it stopped because what comes next did not fit in room
};

// Scans length bytes of text at src and writes the records they make into dst,
// which has room bytes (at least kFromLineLength + 1 of them, so that the scan can
// always write what comes next). A record begins with its From line when the first
// byte of its message arrives, or when the separator line that closes it does, so
// that two adjacent separator lines make a record with no lines; each separator line
// then closes it with "\n". The scan stops when the next thing to write does not fit
// (full is then set), or once it has judged all of src. Unless at_end is set, it
// leaves behind what it cannot judge yet: a CR that ends src (its LF may come next)
// and the first one or two bytes of a separator that ends src; the caller gives them
// again with the bytes that follow. With at_end, once all of src is taken, an open
// record is closed, so that text after the last separator line is a record unless
// it is empty.
Scan scan_text(const unsigned char* src, std::size_t length, unsigned char* dst, std::size_t room, bool at_end,
               ScanState& state);

// The ways of scanning, all with the same results. The fastest one the processor
// supports is used unless tests, the fuzzer or the benchmark force another.
enum class ScanPath { scalar, sse2, avx2, avx512 };

// True when this build and processor can run path.
bool scan_path_available(ScanPath path);
// Makes scan_text use path from now on; false (and nothing changed) if it is not available.
bool force_scan_path(ScanPath path);
// The path scan_text uses now.
ScanPath current_scan_path();
const char* scan_path_name(ScanPath path);
