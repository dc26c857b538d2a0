// The scan paths as the tests, the fuzzer and the benchmark run them: the
// program's (convert/scan_paths.h), and a 64-byte width of the vector rounds made
// of portable code, so that the rounds template runs at the AVX-512 width on any
// processor; only the AVX-512 path's own compares and compress then need an
// AVX-512 processor. This file's write_records stands in for the tool's dispatch:
// it runs the path that is forced, and counts the calls in which its rounds ran.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "convert/scan_paths.h"

// The program's paths in their order, then the 64-byte rounds of portable code.
const std::vector<const ScanPathInfo*>& tested_paths();
// Those of them with vector rounds: all but the portable scan.
std::vector<const ScanPathInfo*> vector_paths();
const ScanPathInfo& portable_path();

// True when this processor runs path: it is asked for the features the path needs.
bool scan_path_available(const ScanPathInfo& path);
// Why this build and processor cannot run the path, "" where they can.
std::string scan_path_missing(const ScanPathInfo& path);
// Makes write_records run path from now on; false (nothing changed) if it is not available.
bool force_scan_path(const ScanPathInfo& path);
// The path write_records runs now: at first the widest, as in the tool.
const ScanPathInfo& current_scan_path();
// The calls of write_records on path in which its vector rounds took some of
// the source, since the program started.
std::size_t vector_calls(const ScanPathInfo& path);

// A path in GoogleTest's messages, as a test's parameter: its name.
inline void PrintTo(const ScanPathInfo* path, std::ostream* os) { *os << path->name << " scan"; }

// While it lives, write_records runs path, if it is available (ok()).
class UsePath {
 public:
  explicit UsePath(const ScanPathInfo& path);
  ~UsePath();
  UsePath(const UsePath&) = delete;
  UsePath& operator=(const UsePath&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  const ScanPathInfo* saved_;
  bool ok_ = false;
};
