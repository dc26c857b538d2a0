// The scan paths behind write_records, in one table: each one's name, the width
// of its vectors, the processor features it needs and its function, one file per
// instruction set built for that set alone; and the choice of the widest one that
// a processor runs, from its features. The tool's dispatch
// (convert/scan_dispatch.cpp) reads it, and so do the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "convert/line_scan.h"

using ScanFunction = Scan (*)(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room,
                              bool at_end, ScanState& state);

// The portable scan, which runs on any processor.
Scan scan_portable(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state);

#if defined(__x86_64__)
// The vector rounds over 16, 32 and 64 bytes (convert/scan_sse2.cpp,
// scan_avx2.cpp, scan_avx512.cpp), each then finishing with the portable scan.
// Only where the processor has what they are built for may they be called.
Scan scan_sse2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state);
Scan scan_avx2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state);
Scan scan_avx512(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                 ScanState& state);
#else
// Elsewhere the build has no code for the x86-64 paths.
inline constexpr ScanFunction scan_sse2 = nullptr;
inline constexpr ScanFunction scan_avx2 = nullptr;
inline constexpr ScanFunction scan_avx512 = nullptr;
#endif

// The processor features that the paths ask for, a bit each, and their names.
enum ProcessorFeature : unsigned {
  kX86_64 = 1U << 0,  // SSE2 is part of every x86-64 processor
  kAvx2 = 1U << 1,
  kAvx512F = 1U << 2,
  kAvx512BW = 1U << 3,
  kAvx512Vbmi2 = 1U << 4,
  kPopcnt = 1U << 5,
};
struct FeatureName {
  unsigned feature;
  const char* name;
};
inline constexpr FeatureName kFeatureNames[] = {{kX86_64, "x86-64"},
                                                {kAvx2, "AVX2"},
                                                {kAvx512F, "AVX-512F"},
                                                {kAvx512BW, "AVX-512BW"},
                                                {kAvx512Vbmi2, "AVX-512 VBMI2"},
                                                {kPopcnt, "POPCNT"}};

struct ScanPathInfo {
  const char* name;
  std::size_t width;      // the bytes of one vector; 0 for the portable scan
  unsigned needs;         // the ProcessorFeature bits that the processor must have
  ScanFunction function;  // nullptr where this build has no code for it
};

// From narrow to wide; a processor that runs one runs every one before it.
// AVX-512 needs its byte and word instructions (BW), its byte compress (VBMI2)
// and the count of a mask's bits (POPCNT), and the AVX2 that its file is built
// for as well: a processor without VBMI2, such as Skylake-X, would die of an
// illegal instruction on that path.
inline constexpr ScanPathInfo kScanPaths[] = {
    {"portable", 0, 0, scan_portable},
    {"sse2", 16, kX86_64, scan_sse2},
    {"avx2", 32, kX86_64 | kAvx2, scan_avx2},
    {"avx512", 64, kX86_64 | kAvx2 | kAvx512F | kAvx512BW | kAvx512Vbmi2 | kPopcnt, scan_avx512},
};

// The path of that name, for each path's file to check its width against.
constexpr const ScanPathInfo& scan_path_named(std::string_view name) {
  const ScanPathInfo* found = std::find_if(std::begin(kScanPaths), std::end(kScanPaths),
                                           [name](const ScanPathInfo& path) { return name == path.name; });
  return found == std::end(kScanPaths) ? kScanPaths[0] : *found;
}

// True when a processor with these features runs path: it meets the path's
// needs, and this build has the path's code.
constexpr bool runs_on(const ScanPathInfo& path, unsigned features) {
  return (path.needs & ~features) == 0 && path.function != nullptr;
}

// The widest path that a processor with these features runs: the table's last
// one that runs_on them.
const ScanPathInfo& widest_path(unsigned features) noexcept;

// The features of the processor this runs on: none where the build is not for
// x86-64.
unsigned processor_features() noexcept;
