// The line scan: finds line ends, CR LF pairs and separator lines at line starts in
// message text, and copies the text between them in bulk, CR LF turned into LF.
// It looks at 16 or 32 bytes at a time (SSE2, or AVX2 where the processor has it) and
// copies each run of text between the bytes it stops at whole, not line by line.
#pragma once

#include <cstddef>

// What one scan_text call did.
struct Scan {
  std::size_t consumed;  // source bytes taken
  std::size_t produced;  // bytes written to the destination
  bool separator;        // it stopped at the first byte of a separator line
};

// Scans length bytes of message text at src into dst, which has room for length
// bytes (the text never grows). at_line_start says whether src begins a line, and
// is kept up to date for the next call. The scan stops at the first separator line
// that starts a line, or at the end of src. Unless at_end is set, it also leaves
// behind what it cannot judge yet: a CR that ends src (its LF may come next) and
// the first one or two bytes of a separator that ends src; the caller gives them
// again with the bytes that follow.
Scan scan_text(const unsigned char* src, std::size_t length, unsigned char* dst, bool at_end, bool& at_line_start);

// The ways of scanning, all with the same results. The fastest one the processor
// supports is used unless tests, the fuzzer or the benchmark force another.
enum class ScanPath { scalar, sse2, avx2 };

// True when this build and processor can run path.
bool scan_path_available(ScanPath path);
// Makes scan_text use path from now on; false (and nothing changed) if it is not available.
bool force_scan_path(ScanPath path);
// The path scan_text uses now.
ScanPath current_scan_path();
const char* scan_path_name(ScanPath path);
