/*
 * Runs a scan through a replaceable path pointer and keeps a per-path tally of calls whose vector
 * rounds consumed input. write_records calls whatever g_path points to, force_scan_path and
 * UsePath change that pointer, and tested_paths fixes the order by which the tally is indexed. The
 * pointer and the tally are plain globals without a lock, so forcing and scanning belong on one
 * thread.
 */
#include "tested_paths.h"

#include <cstdint>

#include "convert/line_scan.h"
#include "convert/scan_rounds.h"

namespace {

// The AVX-512 path's Isa, a byte at a time: the same masks, and a copy that
// stores what the byte compress stores, the kept bytes and then zeros.
struct Emulated64 {
  static constexpr std::size_t kWidth = 64;
  using Mask = std::uint64_t;
  using Bytes = Mask;
  // Bit i stands for byte i, so a match at at[0] and at[3] gives 0b1001.
  static Bytes equal(const unsigned char* at, unsigned char byte) {
    Mask mask = 0;
    for (std::size_t i = 0; i < kWidth; ++i) mask |= Mask{at[i] == byte} << i;
    return mask;
  }
  static Bytes both(Bytes a, Bytes b) { return a & b; }
  static Mask mask(Bytes bytes) { return bytes; }
  // Writes all 64 bytes of out whatever drop holds, so out needs that much room even when few
  // bytes are kept. The return value tells how many count.
  static std::size_t copy_dropping(const unsigned char* in, unsigned char* out, Mask drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kWidth; ++i) {
      if (((drop >> i) & 1U) == 0) out[kept++] = in[i];
    }
    for (std::size_t i = kept; i < kWidth; ++i) out[i] = 0;
    return kept;
  }
};

Scan scan_emulated64(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                     ScanState& state) {
  return scan_vectors<Emulated64>(in, length, out, room, at_end, state);
}

constexpr ScanPathInfo kEmulated64{"emulated64", Emulated64::kWidth, 0, scan_emulated64};

const ScanPathInfo* g_path = &widest_path(processor_features());
// By the path's place in tested_paths().
std::vector<std::size_t> g_vector_calls(tested_paths().size());

// Paths are matched by address, not by name or contents, so a copy of a ScanPathInfo is not found
// and yields place 0.
std::size_t place_of(const ScanPathInfo& path) {
  const auto& paths = tested_paths();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == &path) return i;
  }
  return 0;
}

}  // namespace

Scan write_records(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state) {
  const Scan scan = g_path->function(in, length, out, room, at_end, state);
  if (scan.vector_consumed > 0) ++g_vector_calls[place_of(*g_path)];
  return scan;
}

// The list is built on the first call, which lets the initializer of g_vector_calls use it during
// static initialization.
const std::vector<const ScanPathInfo*>& tested_paths() {
  static const std::vector<const ScanPathInfo*> paths = [] {
    std::vector<const ScanPathInfo*> all;
    for (const ScanPathInfo& path : kScanPaths) all.push_back(&path);
    all.push_back(&kEmulated64);
    return all;
  }();
  return paths;
}

std::vector<const ScanPathInfo*> vector_paths() {
  std::vector<const ScanPathInfo*> paths;
  for (const ScanPathInfo* path : tested_paths()) {
    if (path->width > 0) paths.push_back(path);
  }
  return paths;
}

const ScanPathInfo& portable_path() { return kScanPaths[0]; }

bool scan_path_available(const ScanPathInfo& path) { return runs_on(path, processor_features()); }

std::string scan_path_missing(const ScanPathInfo& path) {
  // With needs 0b110 and processor features 0b010, lacking is 0b100, and only that feature is
  // named.
  const unsigned lacking = path.needs & ~processor_features();
  std::string names;
  for (const FeatureName& feature : kFeatureNames) {
    if ((lacking & feature.feature) != 0) names += (names.empty() ? "" : ", ") + std::string(feature.name);
  }
  if (names.empty()) return path.function == nullptr ? "the path has no code in this build" : "";
  return "the path needs " + names + ", which this processor lacks";
}

bool force_scan_path(const ScanPathInfo& path) {
  if (!scan_path_available(path)) return false;
  g_path = &path;
  return true;
}

const ScanPathInfo& current_scan_path() { return *g_path; }

std::size_t vector_calls(const ScanPathInfo& path) { return g_vector_calls[place_of(path)]; }

// saved_ is set before the path is forced, so nested guards unwind to the path each one found.
UsePath::UsePath(const ScanPathInfo& path) : saved_(g_path) { ok_ = force_scan_path(path); }

UsePath::~UsePath() { g_path = saved_; }
