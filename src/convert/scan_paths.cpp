#include "convert/scan_paths.h"

#include <algorithm>
#include <iterator>

const ScanPathInfo& widest_path(unsigned features) noexcept {
  // The portable scan, first, runs everywhere.
  const auto widest = std::find_if(std::rbegin(kScanPaths), std::rend(kScanPaths),
                                   [features](const ScanPathInfo& path) { return runs_on(path, features); });
  return *widest;
}

unsigned processor_features() noexcept {
  unsigned features = 0;
#if defined(__x86_64__)
  // The flags are read by the runtime's own start-up code, which may not yet
  // have run when this initialises a global.
  __builtin_cpu_init();
  features |= kX86_64;
  if (__builtin_cpu_supports("avx2")) features |= kAvx2;
  if (__builtin_cpu_supports("avx512f")) features |= kAvx512F;
  if (__builtin_cpu_supports("avx512bw")) features |= kAvx512BW;
  if (__builtin_cpu_supports("avx512vbmi2")) features |= kAvx512Vbmi2;
  if (__builtin_cpu_supports("popcnt")) features |= kPopcnt;
#endif
  return features;
}
