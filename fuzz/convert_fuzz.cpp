// Fuzzes the whole conversion on real file descriptors: the input becomes an
// anonymous file (or a pipe) that goes through SourceFeed, begin_mailbox,
// convert_mailbox and a BufferedWriter into an anonymous output file. The output
// bytes and the progress dots are then compared with the oracle (tests/oracle.h),
// which applies the conversion rules line by line, the obvious way, without any
// of the converter's own code. Any difference aborts.
//
// Each input runs on every scan path that this processor has (portable, SSE2,
// AVX2, AVX-512), and on the 64-byte rounds of portable code that the tests
// use; each must give the oracle's bytes and dots, and the same as the portable
// scan. Output buffers and read blocks are often small and allocated to their
// exact size, so that the scan meets the buffer's end, lines cross from one
// block into the next, and AddressSanitizer sees a write one byte past a
// buffer. Most layouts leave the vector rounds of the widest path room to run:
// an output buffer of at least 173 bytes and a read block of at least 128 (two
// 64-byte vectors, and room for a From line beside them). In some runs a filler message puts the
// input just before the end of the first 128 KiB read block; in others the source comes through a pipe, in pieces sized
// from the input, so that every read returns only a few bytes.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "convert/conversion.h"
#include "convert/failure.h"
#include "convert/mbox_writer.h"
#include "io/console.h"
#include "io/file_handle.h"
#include "io/source_feed.h"
#include "io/writer.h"
#include "oracle.h"
#include "tested_paths.h"

namespace {

constexpr std::string_view kSeparator = "-\xFE\xFE";
void fail(const char* what) {
  std::fprintf(stderr, "convert_fuzz: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
  std::abort();
}

// ---- Running the converter ------------------------------------------------------

// A file with no name, so that a run needs no directory and leaves nothing.
FileHandle anonymous_file() {
  FileHandle file(::memfd_create("convert_fuzz", MFD_CLOEXEC));
  if (!file.is_open()) fail("cannot make an anonymous file");
  return file;
}

void write_all_at_start(const FileHandle& file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (put <= 0) fail("cannot write a file");
    done += static_cast<std::size_t>(put);
  }
}

std::string read_all(const FileHandle& file) {
  std::string bytes;
  char block[4096];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(file.get(), block, sizeof block, at);
    if (got < 0) fail("cannot read a file");
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
    at += got;
  }
}

// A buffer of exactly the given size on the heap, where AddressSanitizer guards
// both of its ends.
std::unique_ptr<unsigned char[]> exact_buffer(std::size_t size) {
  return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
}

// How one input is run: the sizes of the lent buffers, how many bytes of filler
// go before the input (0 for none), and the largest piece written to the pipe
// the source comes through (0: the source is a file).
struct Layout {
  std::size_t block;
  std::size_t output_buffer;
  std::size_t filler;
  std::size_t pipe_piece;
};

// Derived from all of the input, so that a crash reproduces with the same layout.
Layout pick_layout(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261U;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619U;
  Layout layout{};
  // The program's read block, or one of 3 to 302 bytes: from the least that
  // the conversion's bulk reads need to a few of the scan's vectors, so that
  // the vector scan, which leaves the last two vectors of a block to the
  // portable one, runs in small blocks too.
  layout.block = hash % 4 == 0 ? 3 + (hash >> 2) % 300 : kInputBlockSize;
  // The program's own output buffer, which most records fit in; a tiny one
  // that the scan cannot write into in place; or one of up to a KiB, which a
  // record may fit, fill exactly, or cross, and which the widest rounds have
  // room in at least once.
  switch ((hash >> 15) % 8) {
    case 0:
    case 1:
      layout.output_buffer = kOutputBufferSize;
      break;
    case 2:
      layout.output_buffer = 1 + (hash >> 18) % 64;
      break;
    case 3:
    case 4:
      layout.output_buffer = 100 + ((hash * 2654435761U) >> 8) % 1024;
      break;
    default:
      layout.output_buffer = 173 + ((hash * 2654435761U) >> 8) % 1024;
      break;
  }
  switch ((hash >> 25) % 8) {
    case 0:
    case 1:
      // The input then starts up to 1 KiB before the block boundary.
      layout.filler = kInputBlockSize - kSeparator.size() - 1 - (hash >> 28) * 64;
      break;
    case 2:
      layout.pipe_piece = 3;
      break;
    case 3:
      layout.pipe_piece = 300;
      break;
    default:
      break;
  }
  // The filler is placed against the program's block.
  if (layout.filler > 0) layout.block = kInputBlockSize;
  return layout;
}

// The source: the input, after a separator line unless it starts with one. With
// filler, the separator line is always there, and filler lines follow it.
std::string make_source(const std::uint8_t* data, std::size_t size, const Layout& layout) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string source;
  if (layout.filler > 0 || input.substr(0, kSeparator.size()) != kSeparator) {
    source += kSeparator;
    source += '\n';
  }
  for (std::size_t left = layout.filler; left > 0;) {
    const std::size_t line = left < 500 ? left : 500;
    source.append(line - 1, 'f');
    source += '\n';
    left -= line;
  }
  source += input;
  return source;
}

struct Actual {
  ConversionFailure failure;
  std::string mbox;
  std::string console;
};

// Writes the source into the pipe in pieces of 1 to layout.pipe_piece bytes, sized
// from the source's own bytes, each only once the reader has emptied the pipe,
// so that each of its reads returns one piece. Then closes the pipe. Stops early
// if the reader has closed its end: the conversion ended without reading all.
void feed_pipe(FileHandle write_end, std::string_view source, std::size_t max_piece) {
  std::size_t done = 0;
  for (std::size_t i = 0; done < source.size(); ++i) {
    for (int queued = 1; queued > 0;) {
      pollfd state{write_end.get(), POLLOUT, 0};
      if (::poll(&state, 1, 0) < 0 || (state.revents & POLLERR) != 0) return;
      if (::ioctl(write_end.get(), FIONREAD, &queued) != 0) fail("cannot see into the pipe");
      if (queued > 0) std::this_thread::yield();
    }
    const auto seed = static_cast<unsigned char>(source[(i * 7) % source.size()]);
    std::size_t piece = 1 + (seed + i) % max_piece;
    if (piece > source.size() - done) piece = source.size() - done;
    const ssize_t put = ::write(write_end.get(), source.data() + done, piece);
    if (put <= 0) fail("cannot write to the pipe");
    done += static_cast<std::size_t>(put);
  }
}

Actual convert(std::string_view source, const Layout& layout, const ScanPathInfo& path) {
  FileHandle input_fd;
  std::thread feeder;
  if (layout.pipe_piece == 0) {
    input_fd = anonymous_file();
    write_all_at_start(input_fd, source);
  } else {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot make a pipe");
    input_fd = FileHandle(ends[0]);
    feeder = std::thread(feed_pipe, FileHandle(ends[1]), source, layout.pipe_piece);
  }
  const FileHandle output_fd = anonymous_file();
  const FileHandle dots_fd = anonymous_file();

  const auto output_buffer = exact_buffer(layout.output_buffer);
  const auto block = exact_buffer(layout.block);
  SourceFeed input(input_fd.get(), block.get(), layout.block);
  BufferedWriter output(output_fd.get(), output_buffer.get(), layout.output_buffer);

  // The console writes its dots to a file of their own.
  Actual actual{};
  {
    Console console(dots_fd.get());
    const UsePath use(path);
    if (!use.ok()) fail("the scan path is not available");
    actual.failure = begin_mailbox(input, console);
    if (actual.failure == ConversionFailure::none) actual.failure = convert_mailbox(input, output, console);
    if (!console.message("")) fail("console write failed");
  }
  input_fd = FileHandle();  // lets the feeder stop if the conversion did not read to the end
  if (feeder.joinable()) feeder.join();

  actual.mbox = read_all(output_fd);
  actual.console = read_all(dots_fd);
  return actual;
}

// ---- Reporting ------------------------------------------------------------------

void print_escaped(const char* label, std::string_view bytes, std::size_t from = 0) {
  std::fprintf(stderr, "%s (%zu bytes", label, bytes.size());
  if (from > 0) std::fprintf(stderr, ", from byte %zu", from);
  std::fputs("): \"", stderr);
  for (const char c : bytes.substr(from)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      std::fputs("\\n", stderr);
    } else if (byte == '\\' || byte == '"') {
      std::fprintf(stderr, "\\%c", c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", byte);
    }
  }
  std::fputs("\"\n", stderr);
}

void print_layout(const Layout& layout, const ScanPathInfo& path) {
  std::fprintf(stderr,
               "read block %zu, output buffer %zu, filler %zu bytes before the input, %s scan, "
               "pipe pieces of at most %zu bytes (0: a file)\n",
               layout.block, layout.output_buffer, layout.filler, path.name, layout.pipe_piece);
}

// Shows the input and both results from a little before where they part.
[[noreturn]] void mismatch(const char* what, const char* other, const Layout& layout, const ScanPathInfo& path,
                           std::string_view input, std::string_view expected, std::string_view actual) {
  std::fprintf(stderr, "convert_fuzz: %s differs from %s\n", what, other);
  print_layout(layout, path);
  print_escaped("input", input);
  std::size_t same = 0;
  while (same < expected.size() && same < actual.size() && expected[same] == actual[same]) ++same;
  const std::size_t from = same > 200 ? same - 200 : 0;
  print_escaped("expected", expected, from);
  print_escaped("actual", actual, from);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // A write to a pipe whose reader is gone fails instead of ending the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Layout layout = pick_layout(data, size);
  const std::string source = make_source(data, size, layout);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Expected expected = oracle(source);
  const std::string dots(expected.dots, '.');

  Actual portable{};
  for (const ScanPathInfo* tested : tested_paths()) {
    if (!scan_path_available(*tested)) continue;
    const ScanPathInfo& path = *tested;
    const Actual actual = convert(source, layout, path);
    if (actual.failure != ConversionFailure::none) {
      std::fprintf(stderr, "convert_fuzz: the conversion failed with code %d\n", static_cast<int>(actual.failure));
      print_layout(layout, path);
      print_escaped("input", input);
      std::abort();
    }
    // The portable scan comes first; each path after it is compared with it too.
    if (&path == &portable_path()) {
      portable = actual;
    } else {
      if (actual.mbox != portable.mbox) {
        mismatch("the output file", "the portable scan's", layout, path, input, portable.mbox, actual.mbox);
      }
      if (actual.console != portable.console) {
        mismatch("the console output", "the portable scan's", layout, path, input, portable.console, actual.console);
      }
    }
    if (actual.mbox != expected.mbox) {
      mismatch("the output file", "the oracle's", layout, path, input, expected.mbox, actual.mbox);
    }
    if (actual.console != dots)
      mismatch("the console output", "the oracle's", layout, path, input, dots, actual.console);
  }
  return 0;
}
