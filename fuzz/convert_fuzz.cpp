// Fuzzes the whole conversion on real files: the input becomes a source file that
// goes through InputFile, convert_mailbox, the staging file and a BufferedWriter
// into an output file. The output bytes and the progress dots are then compared
// with a model that applies the conversion rules line by line, the obvious way,
// without any of the converter's own code. Any difference aborts.
//
// Staging windows and output buffers are mostly tiny and allocated to their exact
// size, so that messages spill into the staging file and AddressSanitizer sees a
// write one byte past a buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "convert/chunk_reader.h"
#include "convert/console.h"
#include "convert/failure.h"
#include "convert/file_handle.h"
#include "convert/mbox_writer.h"
#include "convert/staging.h"
#include "convert/writer.h"

namespace {

constexpr std::string_view kSeparator = "-\xFE\xFE";
constexpr std::string_view kRecordStart = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";
constexpr char kSourceName[] = "source.i";
constexpr char kOutputName[] = "source.mbx";
constexpr char kDotsName[] = "dots";

// The private directory every conversion runs in, since the staging file is
// created in the working directory. Each call changes into it and back again, so
// that the corpus paths libFuzzer was given keep their meaning.
int g_work_dir = -1;
int g_start_dir = -1;
std::string g_work_path;

void fail(const char* what) {
  std::fprintf(stderr, "convert_fuzz: %s (errno %d: %s)\n", what, errno, std::strerror(errno));
  // libFuzzer writes the crashing input relative to the working directory.
  if (g_start_dir >= 0) (void)::fchdir(g_start_dir);
  std::abort();
}

void remove_work_dir() {
  if (g_work_dir < 0) return;
  for (const char* name : {kSourceName, kOutputName, kDotsName, kStagingName}) ::unlinkat(g_work_dir, name, 0);
  ::rmdir(g_work_path.c_str());
}

void make_work_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quormig-fuzz-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) fail("cannot make the work directory");
  g_work_path = path;
  g_work_dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_start_dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_work_dir < 0 || g_start_dir < 0) fail("cannot open the work directory");
  std::atexit(remove_work_dir);
}

// ---- The model ----------------------------------------------------------------

std::string without_crlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

struct Expected {
  std::string mbox;
  std::size_t dots = 0;
};

// The source starts with a separator line. Every later separator line closes the
// message before it; whatever follows the last one is a message if it is not empty.
Expected model(std::string_view source) {
  Expected expected;
  std::string message;
  const auto close_message = [&] {
    expected.mbox += kRecordStart;
    expected.mbox += without_crlf(message);
    expected.mbox += '\n';
  };
  std::size_t start = 0;
  while (start < source.size()) {
    const std::size_t lf = source.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? source.size() : lf + 1;
    const std::string_view line = source.substr(start, end - start);
    start = end;
    if (line.substr(0, kSeparator.size()) == kSeparator) {
      if (expected.dots++ > 0) close_message();
      message.clear();
    } else {
      message += line;
    }
  }
  if (!message.empty()) close_message();
  return expected;
}

// ---- Running the converter ------------------------------------------------------

void write_file(const char* name, std::string_view bytes) {
  const FileHandle file(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.is_open()) fail("cannot create a file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (put <= 0) fail("cannot write a file");
    done += static_cast<std::size_t>(put);
  }
}

std::string read_file(const char* name) {
  const FileHandle file(::open(name, O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) fail("cannot open a file");
  std::string bytes;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0) fail("cannot read a file");
    if (got == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

// A buffer of exactly the given size on the heap, where AddressSanitizer guards
// both of its ends.
std::unique_ptr<unsigned char[]> exact_buffer(std::size_t size) {
  return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
}

struct Sizes {
  std::size_t window;
  std::size_t output_buffer;
};

// Derived from all of the input, so that a crash reproduces with the same sizes.
Sizes pick_sizes(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261U;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619U;
  Sizes sizes{};
  sizes.window = hash % 8 == 0 ? kStagingWindowSize : 1 + (hash >> 3) % 64;
  sizes.output_buffer = (hash >> 9) % 4 == 0 ? kOutputBufferSize : 1 + (hash >> 11) % 64;
  return sizes;
}

struct Actual {
  Failure failure;
  std::string mbox;
  std::string console;
};

Actual convert(std::string_view source, Sizes sizes) {
  write_file(kSourceName, source);
  const FileHandle input_fd(::open(kSourceName, O_RDONLY | O_CLOEXEC));
  const FileHandle output_fd(::open(kOutputName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const FileHandle dots_fd(::open(kDotsName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!input_fd.is_open() || !output_fd.is_open() || !dots_fd.is_open()) fail("cannot open the files");

  const auto window = exact_buffer(sizes.window);
  const auto output_buffer = exact_buffer(sizes.output_buffer);
  const auto input = std::make_unique<InputFile>(input_fd.get());
  BufferedWriter output(output_fd.get(), output_buffer.get(), sizes.output_buffer);
  StagingFile staging(window.get(), sizes.window);

  // The console writes its dots to standard output; they are caught in a file.
  std::fflush(stdout);
  const FileHandle saved_stdout(::dup(STDOUT_FILENO));
  if (!saved_stdout.is_open() || ::dup2(dots_fd.get(), STDOUT_FILENO) < 0) fail("cannot redirect stdout");
  Actual actual{};
  {
    Console console;
    actual.failure = convert_mailbox(*input, output, staging, console);
    if (!console.message("")) fail("console write failed");
  }
  if (::dup2(saved_stdout.get(), STDOUT_FILENO) < 0) fail("cannot restore stdout");

  staging.remove();
  struct stat st {};
  if (::lstat(kStagingName, &st) == 0 || errno != ENOENT) fail("the staging file is still there after remove()");
  actual.mbox = read_file(kOutputName);
  actual.console = read_file(kDotsName);
  return actual;
}

// ---- Reporting ------------------------------------------------------------------

void print_escaped(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
  for (const char c : bytes) {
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

[[noreturn]] void mismatch(const char* what, Sizes sizes, std::string_view source, std::string_view expected,
                           std::string_view actual) {
  std::fprintf(stderr, "convert_fuzz: %s differs from the model (window %zu, output buffer %zu)\n", what,
               sizes.window, sizes.output_buffer);
  print_escaped("source", source);
  print_escaped("expected", expected);
  print_escaped("actual", actual);
  if (g_start_dir >= 0) (void)::fchdir(g_start_dir);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  make_work_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  if (source.substr(0, kSeparator.size()) != kSeparator) source.insert(0, "-\xFE\xFE\n");
  const Sizes sizes = pick_sizes(data, size);

  if (::fchdir(g_work_dir) != 0) fail("cannot enter the work directory");
  const Actual actual = convert(source, sizes);
  if (::fchdir(g_start_dir) != 0) fail("cannot leave the work directory");

  if (actual.failure != Failure::none) {
    std::fprintf(stderr, "convert_fuzz: convert_mailbox failed with code %d (window %zu, output buffer %zu)\n",
                 static_cast<int>(actual.failure), sizes.window, sizes.output_buffer);
    print_escaped("source", source);
    std::abort();
  }
  const Expected expected = model(source);
  if (actual.mbox != expected.mbox) mismatch("the output file", sizes, source, expected.mbox, actual.mbox);
  const std::string dots(expected.dots, '.');
  if (actual.console != dots) mismatch("the console output", sizes, source, dots, actual.console);
  return 0;
}
