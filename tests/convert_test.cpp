// convert_mailbox against literal expectations, run over every scan path, with
// output buffers from the program's own down to one that no record fits in, and
// with read blocks of the program's size and of a few bytes, so that CR LF
// pairs, separator lines and NUL bytes fall where the read blocks, the scan's
// vectors and the output buffer end.
#include "convert/conversion.h"
#include "convert/mbox_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conversion_cases.h"
#include "convert/line_scan.h"
#include "convert/separator.h"
#include "io/console.h"
#include "io/file_handle.h"
#include "io/source_feed.h"
#include "io/writer.h"
#include "oracle.h"
#include "test_support.h"
#include "tested_paths.h"

using std::size_t;

namespace {

const std::string kSep = "-\xFE\xFE\r\n";
const std::string kFrom = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

constexpr std::size_t kGuardLength = 64;
constexpr unsigned char kGuardByte = 0xA5;

// Runs the conversion into anonymous files, with the dots sent to one of their own.
class Conversion : public testing::Test {
 protected:
  // Converts what fd yields and returns the conversion's result; output and dots
  // receive what was written to the output file and the console.
  ConversionFailure convert_fd(int fd, std::string& output, std::string& dots,
                               size_t output_buffer_size = kOutputBufferSize, size_t block_size = kInputBlockSize) {
    const FileHandle out = file_with("");
    // Guard bytes past the output buffer: the scan writes into the buffer in
    // place, and must stop at its end.
    std::vector<unsigned char> out_buffer(output_buffer_size + kGuardLength, kGuardByte);
    OwnedInput input(fd, block_size);
    BufferedWriter writer(out.get(), out_buffer.data(), output_buffer_size);

    const FileHandle dot_file = file_with("");
    ConversionFailure failure = ConversionFailure::none;
    {
      Console console(dot_file.get());
      failure = convert_whole(input, writer, console);
      EXPECT_TRUE(console.message(""));
    }
    EXPECT_EQ(std::vector<unsigned char>(out_buffer.begin() + static_cast<std::ptrdiff_t>(output_buffer_size),
                                         out_buffer.end()),
              std::vector<unsigned char>(kGuardLength, kGuardByte))
        << "something was written past the output buffer";
    dots = read_all(dot_file);
    output = read_all(out);
    return failure;
  }

  // Returns the output bytes of a conversion that must succeed; dots receives
  // the progress dots printed.
  std::string convert(const std::string& source, std::string& dots, size_t output_buffer_size = kOutputBufferSize,
                      size_t block_size = kInputBlockSize) {
    const FileHandle in = file_with(source);
    std::string output;
    EXPECT_EQ(convert_fd(in.get(), output, dots, output_buffer_size, block_size), ConversionFailure::none);
    return output;
  }
};

TEST_F(Conversion, AReadErrorPartWayThroughTheSourceIsReported) {
  // A socket whose peer goes away while a byte that it was sent is still
  // unread: the connection is reset, and once the data before the reset has
  // been read, the next read fails with ECONNRESET.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FileHandle ours(fds[0]);
  FileHandle peer(fds[1]);
  const std::string sent = kSep + "first\r\n" + kSep + "second\r\n";
  ASSERT_EQ(::write(peer.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_EQ(::write(ours.get(), "x", 1), 1);
  peer = FileHandle();

  std::string output;
  std::string dots;
  EXPECT_EQ(convert_fd(ours.get(), output, dots), ConversionFailure::source_read);
  EXPECT_EQ(dots, "..") << "both separator lines came before the error";
}

// An entry of the table names the code it runs. Under a setting too small for
// the vector rounds, a row runs once, on the portable scan; under the others,
// once on the portable scan and once on each vector path whose rounds the row
// is long enough for (two of its vectors), and such an entry checks that the
// path's rounds ran.
struct Param {
  size_t case_index;
  Setting setting;
  const ScanPathInfo* path;
};

void PrintTo(const Param& param, std::ostream* os) {
  *os << cases()[param.case_index].name << " with an output buffer of " << param.setting.output_buffer
      << " bytes, a read block of " << param.setting.block << " bytes, " << param.path->name << " scan";
}

class ConvertTable : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!scan_path_available(*GetParam().path)) GTEST_SKIP() << scan_path_missing(*GetParam().path);
  }
};

TEST_P(ConvertTable, WritesExactRecords) {
  const Case& c = cases()[GetParam().case_index];
  const ScanPathInfo& path = *GetParam().path;
  const UsePath use(path);
  ASSERT_TRUE(use.ok());
  const std::size_t calls_before = vector_calls(path);
  const Converted got = convert_bytes(c.source, GetParam().setting);
  EXPECT_EQ(got.failure, ConversionFailure::none);
  EXPECT_TRUE(same_bytes(got.output, c.output));
  EXPECT_EQ(got.dots, std::string(c.dots, '.'));
  if (path.width > 0) {
    EXPECT_GT(vector_calls(path), calls_before) << "the path's vector rounds never ran";
  }
}

// The literal rows and the oracle that the differential test and the fuzzer
// compare every path with must agree, so that each checks the other.
TEST(ConversionTable, EveryRowIsWhatTheOracleSays) {
  for (const Case& c : cases()) {
    const Expected expected = oracle(c.source);
    EXPECT_TRUE(same_bytes(c.output, expected.mbox)) << c.name;
    EXPECT_EQ(c.dots, expected.dots) << c.name;
  }
}

std::vector<Param> all_params() {
  std::vector<Param> params;
  for (size_t i = 0; i < cases().size(); ++i) {
    for (const Setting& setting : table_settings()) {
      params.push_back({i, setting, &portable_path()});
      for (const ScanPathInfo* path : vector_paths()) {
        const size_t width = path->width;
        if (rounds_fit(setting, width) && cases()[i].source.size() >= 2 * width) params.push_back({i, setting, path});
      }
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Buffers, ConvertTable, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(cases()[info.param.case_index].name) + "_output" +
                                  std::to_string(info.param.setting.output_buffer) + "_block" +
                                  std::to_string(info.param.setting.block) + "_" + info.param.path->name;
                         });

// The source is a pipe whose writer sends two separators and then waits: the
// conversion blocks in its next read, and both dots must show before it does.
TEST_F(Conversion, DotsShowWhileTheSourceStalls) {
  int source_pipe[2];
  int dots_pipe[2];
  ASSERT_EQ(::pipe(source_pipe), 0);
  ASSERT_EQ(::pipe2(dots_pipe, O_NONBLOCK), 0);
  FileHandle source_read(source_pipe[0]);
  FileHandle source_write(source_pipe[1]);
  FileHandle dots_read(dots_pipe[0]);
  const FileHandle dots_write(dots_pipe[1]);
  const std::string sent = kSep + "one\r\n" + kSep + "two";
  ASSERT_EQ(::write(source_write.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

  const FileHandle out = file_with("");
  std::vector<unsigned char> out_buffer(kOutputBufferSize);
  OwnedInput input(source_read.get());
  BufferedWriter writer(out.get(), out_buffer.data(), out_buffer.size());
  Console console(dots_write.get());
  ConversionFailure failure = ConversionFailure::none;
  std::thread run([&] { failure = convert_whole(input, writer, console); });

  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (shown.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{dots_read.get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) == 1) {
      char bytes[16];
      const ssize_t got = ::read(dots_read.get(), bytes, sizeof bytes);
      if (got > 0) shown.append(bytes, static_cast<std::size_t>(got));
    }
  }
  source_write = FileHandle();  // the source ends, and the run with it
  run.join();
  EXPECT_EQ(shown, "..") << "the dots were held back while the source stalled";
  EXPECT_EQ(failure, ConversionFailure::none);
  EXPECT_EQ(read_all(out), kFrom + "one\n\n" + kFrom + "two\n");
}

}  // namespace
