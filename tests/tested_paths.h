// The scan paths as the tests run them: the program's own, and a 64-byte width
// of the vector rounds made of portable code, so that the rounds template runs
// at the AVX-512 width on any processor; only the AVX-512 path's own compares
// and compress then need an AVX-512 processor.
#pragma once

#include <cstddef>
#include <string>

#include "convert/line_scan.h"

enum class TestedPath { portable, sse2, avx2, avx512, emulated64 };
inline constexpr TestedPath kTestedPaths[] = {TestedPath::portable, TestedPath::sse2, TestedPath::avx2,
                                              TestedPath::avx512, TestedPath::emulated64};
inline constexpr TestedPath kVectorPaths[] = {TestedPath::sse2, TestedPath::avx2, TestedPath::avx512,
                                              TestedPath::emulated64};

const char* tested_path_name(TestedPath path);
// The bytes of the path's vectors; 0 for the portable scan.
std::size_t tested_path_width(TestedPath path);
// Why this build and processor cannot run the path: "" where they can.
std::string tested_path_missing(TestedPath path);
// The calls of the path in which its vector rounds ran, since the start.
std::size_t tested_vector_calls(TestedPath path);

// While it lives, write_records runs path, if it is available (ok()).
class UsePath {
 public:
  explicit UsePath(TestedPath path);
  ~UsePath();
  UsePath(const UsePath&) = delete;
  UsePath& operator=(const UsePath&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  ScanPath saved_;
  bool ok_ = false;
};
