// Micro-benchmarks of the loops every byte of a mailbox goes through: read_chunk
// alone (the validity test's reader), the line scan alone, and the conversion
// with its output writes, the last two on each scan path.
// The source is an in-memory file (memfd) of short CR LF lines, so neither
// figure depends on the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

#include "convert/conversion.h"
#include "convert/line_scan.h"
#include "convert/mbox_writer.h"
#include "convert/scan_paths.h"
#include "convert/separator.h"
#include "io/console.h"
#include "io/source_feed.h"
#include "io/writer.h"
#include "tested_paths.h"

namespace {

// About 16 MiB of messages of some 250 bytes, the shape of a typical inbox.
std::string make_mailbox() {
  const std::string body[] = {"Fine by me.", "Please find the corrected numbers below; the totals did not change.",
                              "I will be out of the office until Monday."};
  std::string text;
  for (int i = 0; text.size() < 16u * 1024 * 1024; ++i) {
    text += "-\xFE\xFE" + std::to_string(i) + "\r\n";
    text += "From: someone" + std::to_string(i % 97) + "@example.org\r\n";
    text += "To: someone.else@example.net\r\n";
    text += "Subject: note " + std::to_string(i) + " about the quarterly figures\r\n";
    text += "Date: Thu, 14 Jul 2005 23:23:36 +0200\r\n\r\n";
    text += body[i % 3] + "\r\n";
    if (i % 2 == 0) text += body[(i + 1) % 3] + "\r\n";
  }
  return text;
}

// The mailbox in a memfd, made once for all benchmarks.
int mailbox_fd(std::size_t* size) {
  static const std::string text = make_mailbox();
  static const int fd = [] {
    const int made = ::memfd_create("quormig-bench", MFD_CLOEXEC);
    if (made < 0) return -1;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t put = ::write(made, text.data() + done, text.size() - done);
      if (put <= 0) return -1;
      done += static_cast<std::size_t>(put);
    }
    return made;
  }();
  *size = text.size();
  return fd;
}

void BM_ReadChunk(benchmark::State& state) {
  std::size_t size = 0;
  const int fd = mailbox_fd(&size);
  if (fd < 0) {
    state.SkipWithError("memfd could not be made");
    return;
  }
  static unsigned char block[kInputBlockSize];
  std::optional<SourceFeed> input;
  const unsigned char* chunk = nullptr;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    input.emplace(fd, block, sizeof block);
    std::size_t total = 0;
    while (const std::size_t length = read_chunk(*input, chunk)) total += length;
    benchmark::DoNotOptimize(total);
    if (total != size) {
      state.SkipWithError("read_chunk did not return the whole file");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ReadChunk)->Unit(benchmark::kMillisecond);

// /dev/null, where the output and the progress dots go.
class NullFile {
 public:
  NullFile() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  NullFile(const NullFile&) = delete;
  NullFile& operator=(const NullFile&) = delete;
  ~NullFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// The scan path given as the benchmark's argument, its place in the program's
// table (convert/scan_paths.h); where this processor cannot run it, the
// benchmark is marked skipped and ok() is false. The path is put back when the
// benchmark ends.
class ForcedPath {
 public:
  explicit ForcedPath(benchmark::State& state) : use_(kScanPaths[state.range(0)]) {
    state.SetLabel(kScanPaths[state.range(0)].name);
    if (!use_.ok()) state.SkipWithError("this processor cannot run that scan");
  }
  [[nodiscard]] bool ok() const { return use_.ok(); }

 private:
  UsePath use_;
};

// The line scan alone over the mailbox's text, a read block at a time.
void BM_ScanText(benchmark::State& state) {
  const ForcedPath path(state);
  if (!path.ok()) return;
  std::size_t size = 0;
  const int fd = mailbox_fd(&size);
  static std::string text;
  if (text.size() != size) {
    text.resize(size);
    if (fd < 0 || ::pread(fd, text.data(), size, 0) != static_cast<ssize_t>(size)) {
      state.SkipWithError("the mailbox could not be read");
      return;
    }
  }
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  // The records are written into an output buffer of the program's size, which
  // starts again at its first byte whenever it is full.
  static std::string out(kOutputBufferSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (auto _ : state) {
    std::size_t pos = 0;
    std::size_t used = 0;
    std::size_t produced = 0;
    ScanState scan_state = kInFirstSeparator;
    while (pos < size) {
      const std::size_t length = size - pos < kInputBlockSize ? size - pos : kInputBlockSize;
      const Scan scan =
          write_records(src + pos, length, dst + used, out.size() - used, pos + length == size, scan_state);
      pos += scan.consumed;
      used += scan.produced;
      produced += scan.produced;
      if (scan.out_of_room) used = 0;
    }
    benchmark::DoNotOptimize(produced);
    benchmark::DoNotOptimize(scan_state.separators);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ScanText)->DenseRange(0, std::size(kScanPaths) - 1)->Unit(benchmark::kMillisecond);

void BM_ConvertMailbox(benchmark::State& state) {
  const ForcedPath path(state);
  if (!path.ok()) return;
  std::size_t size = 0;
  const int fd = mailbox_fd(&size);
  // Static, as in the program: together they are larger than a thread's stack
  // should have to hold.
  static unsigned char output_buffer[kOutputBufferSize];
  static unsigned char block[kInputBlockSize];
  std::optional<SourceFeed> input;
  {
    const NullFile null;
    if (fd < 0 || null.fd() < 0) {
      state.SkipWithError("memfd or /dev/null could not be opened");
      return;
    }
    for (auto _ : state) {
      ::lseek(fd, 0, SEEK_SET);
      input.emplace(fd, block, sizeof block);
      BufferedWriter output(null.fd(), output_buffer, sizeof output_buffer);
      Console console(null.fd());
      ConversionFailure failure = begin_mailbox(*input, console);
      if (failure == ConversionFailure::none) failure = convert_mailbox(*input, output, console);
      if (failure != ConversionFailure::none) {
        state.SkipWithError("the conversion failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ConvertMailbox)->DenseRange(0, std::size(kScanPaths) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
