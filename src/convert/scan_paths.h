// The scan paths behind write_records, for the dispatch and for the tests that
// run each one: one function per instruction set, each in a file of its own
// built for that set alone, and the choice of the widest one that a processor
// runs, as a function of its flags.
#pragma once

#include <cstddef>
#include <iterator>

#include "convert/line_scan.h"

using ScanFunction = Scan (*)(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room,
                              bool at_end, ScanState& state);

// The portable scan, the model that every other path must match.
Scan scan_portable(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state);

#if defined(__x86_64__)
// The vector rounds over 16, 32 and 64 bytes (convert/scan_sse2.cpp,
// scan_avx2.cpp, scan_avx512.cpp), each then finishing with the portable scan.
// Only the dispatch may call the last two, and only where the processor has
// what they are built for.
Scan scan_sse2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state);
Scan scan_avx2(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
               ScanState& state);
Scan scan_avx512(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                 ScanState& state);
#endif

// For vector_calls below, the count of each path, by its ScanPath's value:
// kept here, outside the files of an instruction set, so that reading it runs
// no code built for one.
extern std::size_t g_vector_calls[std::size(kScanPaths)];

// The calls of a path in which its vector rounds ran, at least one round, since
// the program started: the tests' proof that a case named for a path reaches
// that path's vector code. 0 for the portable scan, which has none.
std::size_t vector_calls(ScanPath path);

// What the choice of a path asks of the processor.
struct ProcessorFlags {
  bool x86_64;  // SSE2 is part of every x86-64 processor
  bool avx2;
  bool avx512f;
  bool avx512bw;
  bool avx512vbmi2;
  bool popcnt;
};

// The widest path that a processor with these flags runs: AVX-512 needs its
// byte and word instructions (BW), its byte compress (VBMI2) and the count of
// a mask's bits (POPCNT), and the rounds' AVX2 is asked for as well, since the
// file is built for it; without one of them, AVX2 where the processor has it;
// SSE2 on any other x86-64; elsewhere the portable scan.
ScanPath widest_path(const ProcessorFlags& flags) noexcept;

// The flags of the processor this runs on, and of this build: false for the
// x86-64 paths where the build has none.
ProcessorFlags processor_flags() noexcept;

// Puts scan in the place of the path's function, for a test that runs a scan
// of its own through the conversion; returns what was there. force_scan_path
// puts a path's own function back.
ScanFunction exchange_scan_function(ScanFunction scan);
