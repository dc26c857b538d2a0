// The line scan alone, as the conversion calls it, over a mailbox file: each
// pass reads the file through the program's own feed into a block of the
// program's size, hands each block to write_records with an output buffer of
// the program's size that starts again whenever it is full, and times only
// the write_records calls. The block is thus in the cache as a read leaves it,
// and neither the disk nor the kernel's copies are in the figure, whose spread
// is a few per cent where a whole run's is ten: the way to time a change to
// the scan that is too small for bench/run to show.
//
// Usage: scan_blocks SOURCE [PATH ...] [--passes N]
// PATH is a scan path (portable, sse2, avx2, avx512, emulated64), by default
// the widest this processor runs. For each path it prints the median, the
// least and the most milliseconds of N passes (default 15), and the bytes of
// records that a pass made, which two builds must agree on. Use bench/run
// --sources-only DIR for its inputs, and run two builds in turn.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/line_scan.h"
#include "convert/mbox_writer.h"
#include "convert/scan_paths.h"
#include "io/source_feed.h"
#include "tested_paths.h"

namespace {

unsigned char g_block[kInputBlockSize];
unsigned char g_output[kOutputBufferSize];

struct Pass {
  double milliseconds = 0;
  unsigned long long produced = 0;
  bool ok = false;
};

// One pass over the file at fd, from its first separator line on, as the
// conversion makes it.
Pass scan_pass(int fd) {
  Pass pass;
  if (::lseek(fd, 0, SEEK_SET) != 0) return pass;
  SourceFeed feed(fd, g_block, sizeof g_block);
  ScanState state = kInFirstSeparator;
  std::size_t used = 0;
  std::chrono::steady_clock::duration spent{};
  feed.read_more();
  for (;;) {
    // The least room the scan takes (convert/line_scan.h).
    if (sizeof g_output - used < kFromLineLength + 1) used = 0;
    const auto start = std::chrono::steady_clock::now();
    const Scan scan = write_records(feed.unread(), feed.unread_length(), g_output + used, sizeof g_output - used,
                                    feed.at_end(), state);
    spent += std::chrono::steady_clock::now() - start;
    feed.take(scan.consumed);
    used += scan.produced;
    pass.produced += scan.produced;
    state.separators = 0;
    if (scan.out_of_room) {
      used = 0;
    } else if (feed.at_end()) {
      break;
    } else {
      feed.read_more();
    }
  }
  pass.milliseconds = std::chrono::duration<double, std::milli>(spent).count();
  pass.ok = !feed.failed();
  return pass;
}

int usage() {
  std::fputs("usage: scan_blocks SOURCE [PATH ...] [--passes N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::vector<std::string> names;
  int passes = 15;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::atoi(argv[++i]);
    } else {
      names.emplace_back(argv[i]);
    }
  }
  if (passes < 1) return usage();
  if (names.empty()) names.emplace_back(current_scan_path().name);
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  for (const std::string& name : names) {
    const ScanPathInfo* path = nullptr;
    for (const ScanPathInfo* tested : tested_paths()) {
      if (name == tested->name) path = tested;
    }
    if (path == nullptr) {
      std::fprintf(stderr, "no scan path is named %s\n", name.c_str());
      return 2;
    }
    const UsePath use(*path);
    if (!use.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), scan_path_missing(*path).c_str());
      return 1;
    }
    std::vector<double> times;
    unsigned long long produced = 0;
    for (int i = 0; i < passes; ++i) {
      const Pass pass = scan_pass(fd);
      if (!pass.ok) {
        std::fprintf(stderr, "%s could not be read\n", argv[1]);
        return 1;
      }
      times.push_back(pass.milliseconds);
      produced = pass.produced;
    }
    std::sort(times.begin(), times.end());
    std::printf("%-10s %8.2f ms [%.2f-%.2f]  %llu bytes of records\n", name.c_str(), times[times.size() / 2],
                times.front(), times.back(), produced);
  }
  ::close(fd);
  return 0;
}
