// Which scan write_records runs: the widest path that the processor has, chosen
// once before main from its flags, or the one that a test, the fuzzer or the
// benchmark forces.
#include <cstddef>

#include "convert/line_scan.h"
#include "convert/scan_paths.h"

namespace {

ScanFunction function_for(ScanPath path) noexcept {
  switch (path) {
#if defined(__x86_64__)
    case ScanPath::avx512:
      return scan_avx512;
    case ScanPath::avx2:
      return scan_avx2;
    case ScanPath::sse2:
      return scan_sse2;
#endif
    default:
      return scan_portable;
  }
}

// Chosen once, before main; changed only by force_scan_path and exchange_scan_function.
ScanPath g_path = widest_path(processor_flags());
ScanFunction g_scan = function_for(g_path);

}  // namespace

ScanPath widest_path(const ProcessorFlags& flags) noexcept {
  if (!flags.x86_64) return ScanPath::portable;
  if (flags.avx2 && flags.avx512f && flags.avx512bw && flags.avx512vbmi2 && flags.popcnt) return ScanPath::avx512;
  return flags.avx2 ? ScanPath::avx2 : ScanPath::sse2;
}

ProcessorFlags processor_flags() noexcept {
  ProcessorFlags flags{};
#if defined(__x86_64__)
  // The flags are read by the runtime's own start-up code, which may not yet
  // have run when this initialises a global.
  __builtin_cpu_init();
  flags.x86_64 = true;
  flags.avx2 = __builtin_cpu_supports("avx2");
  flags.avx512f = __builtin_cpu_supports("avx512f");
  flags.avx512bw = __builtin_cpu_supports("avx512bw");
  flags.avx512vbmi2 = __builtin_cpu_supports("avx512vbmi2");
  flags.popcnt = __builtin_cpu_supports("popcnt");
#endif
  return flags;
}

Scan write_records(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state) {
  return g_scan(in, length, out, room, at_end, state);
}

// The paths go from narrow to wide, and a processor that runs one runs every
// narrower one.
bool scan_path_available(ScanPath path) { return path <= widest_path(processor_flags()); }

const char* scan_path_missing(ScanPath path) {
  const ProcessorFlags flags = processor_flags();
  if (path == ScanPath::portable) return "";
  if (!flags.x86_64) return "x86-64";
  if (path == ScanPath::sse2) return "";
  if (!flags.avx2) return "AVX2";
  if (path == ScanPath::avx2) return "";
  if (!flags.avx512f) return "AVX-512F";
  if (!flags.avx512bw) return "AVX-512BW";
  if (!flags.avx512vbmi2) return "AVX-512 VBMI2";
  if (!flags.popcnt) return "POPCNT";
  return "";
}

bool force_scan_path(ScanPath path) {
  if (!scan_path_available(path)) return false;
  g_path = path;
  g_scan = function_for(path);
  return true;
}

ScanPath current_scan_path() { return g_path; }

ScanFunction exchange_scan_function(ScanFunction scan) {
  const ScanFunction was = g_scan;
  g_scan = scan;
  return was;
}

std::size_t g_vector_calls[std::size(kScanPaths)] = {};

std::size_t vector_calls(ScanPath path) { return g_vector_calls[static_cast<std::size_t>(path)]; }

const char* scan_path_name(ScanPath path) {
  switch (path) {
    case ScanPath::portable:
      return "portable";
    case ScanPath::sse2:
      return "sse2";
    case ScanPath::avx2:
      return "avx2";
    case ScanPath::avx512:
      return "avx512";
  }
  return "?";
}
