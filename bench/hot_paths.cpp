// Micro-benchmarks of the loops every byte of a mailbox goes through: read_chunk
// alone (the validity test's reader), the line scan alone, and convert_mailbox
// with its staging and output writes, the last two on each scan path.
// The source is an in-memory file (memfd) of short CR LF lines, so neither
// figure depends on the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "convert/line_scan.h"
#include "convert/separator.h"
#include "convert/source_feed.h"
#include "io/console.h"
#include "convert/conversion.h"
#include "convert/mbox_writer.h"
#include "convert/staging.h"
#include "io/writer.h"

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

// Runs with a temporary working directory, for the staging file, which is put
// back before the benchmark library reports. The output and the progress dots
// go to /dev/null.
class Sandbox {
 public:
  Sandbox() {
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    old_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char pattern[] = "/tmp/quormig-hot-paths-XXXXXX";
    if (null_ < 0 || old_cwd_ < 0 || ::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    ok_ = ::chdir(pattern) == 0;
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    if (old_cwd_ >= 0) {
      if (::fchdir(old_cwd_) != 0) std::perror("fchdir");
      ::close(old_cwd_);
    }
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    if (null_ >= 0) ::close(null_);
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int null_fd() const { return null_; }

 private:
  int null_ = -1;
  int old_cwd_ = -1;
  std::string dir_;
  bool ok_ = false;
};

// The scan path given as the benchmark's argument; where this processor cannot
// run it, the benchmark is marked skipped and ok() is false. The path is put
// back when the benchmark ends.
class ForcedPath {
 public:
  explicit ForcedPath(benchmark::State& state) : saved_(current_scan_path()) {
    path_ = static_cast<ScanPath>(state.range(0));
    ok_ = force_scan_path(path_);
    state.SetLabel(scan_path_name(path_));
    if (!ok_) state.SkipWithError("this processor cannot run that scan");
  }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;
  ~ForcedPath() { force_scan_path(saved_); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  ScanPath saved_;
  ScanPath path_;
  bool ok_ = false;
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
    ScanState scan_state = kAfterFirstSeparator;
    while (pos < size) {
      const std::size_t length = size - pos < kInputBlockSize ? size - pos : kInputBlockSize;
      const Scan scan = scan_text(src + pos, length, dst + used, out.size() - used, pos + length == size, scan_state);
      pos += scan.consumed;
      used += scan.produced;
      produced += scan.produced;
      if (scan.full) used = 0;
    }
    benchmark::DoNotOptimize(produced);
    benchmark::DoNotOptimize(scan_state.dots);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ScanText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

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
    Sandbox sandbox;
    if (fd < 0 || !sandbox.ok()) {
      state.SkipWithError("memfd, /dev/null or the temporary directory could not be set up");
      return;
    }
    for (auto _ : state) {
      ::lseek(fd, 0, SEEK_SET);
      input.emplace(fd, block, sizeof block);
      StagingFile staging;
      BufferedWriter output(sandbox.null_fd(), output_buffer, sizeof output_buffer);
      Console console(sandbox.null_fd());
      const Failure failure = convert_mailbox(*input, output, staging, console);
      staging.remove();
      if (failure != Failure::none) {
        state.SkipWithError("convert_mailbox failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ConvertMailbox)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
