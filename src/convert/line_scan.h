// The line scan: writes the mbox records of the message text that follows the
// first separator line. It finds line ends, CR LF pairs and separator lines at line
// starts, copies the text between them in bulk with CR LF turned into LF, and at a
// separator line closes the record, counts the separator, skips the line and begins
// the next record, without returning to its caller. One algorithm: the portable
// scan (convert/line_scan.cpp) a rule at a step, and the vector rounds
// (convert/scan_rounds.h) that do the same over 16, 32 or 64 bytes at a time, one
// file per instruction set; convert/scan_paths.h lists the paths, and
// convert/scan_dispatch.cpp picks the widest the processor runs.
#pragma once

#include <cstddef>

// The line every record starts with.
inline constexpr char kFromLine[] = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";
inline constexpr std::size_t kFromLineLength = sizeof kFromLine - 1;

// Where the scan stands in the text, from one call to the next.
struct ScanState {
  bool in_separator;       // inside a separator line, which is skipped up to its line feed
  bool at_line_start;      // the next byte starts a line
  bool in_record;          // a record is open: its From line is written, its empty line not yet
  std::size_t separators;  // separator lines found, for the caller to show as dots and set back to 0
};

// The state inside the source's first separator line, whose dot the caller
// shows: the line is skipped, and the byte after it begins the first message.
inline constexpr ScanState kInFirstSeparator{true, false, false, 0};

// What one write_records call did.
struct Scan {
  std::size_t consumed;         // source bytes taken
  std::size_t produced;         // bytes written to the destination
  bool out_of_room;             // it stopped because what comes next did not fit in room
  std::size_t vector_consumed;  // of consumed, the bytes that the vector rounds took: 0 on the portable scan
};

// Scans length bytes of text at in and writes the records they make into out,
// which has room bytes (at least kFromLineLength + 1 of them, so that the scan can
// always write what comes next). A record begins with its From line when the first
// byte of its message arrives, or when the separator line that closes it does, so
// that two adjacent separator lines make a record with no lines; each separator line
// then closes it with "\n". The scan stops when the next thing to write does not fit
// (out_of_room is then set), or once it has judged all of in. Unless at_end is set,
// it leaves behind what it cannot judge yet: a CR that ends in (its LF may come
// next) and the first one or two bytes of a separator that ends in; the caller gives
// them again with the bytes that follow. With at_end, once all of in is taken, an
// open record is closed, so that text after the last separator line is a record
// unless it is empty.
Scan write_records(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state);
