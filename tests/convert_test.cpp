// convert_mailbox against literal expectations, run with staging windows from a
// single byte up to the program's own, so that every message also takes the path
// through the staging file.
#include "convert/mbox_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "convert/chunk_reader.h"
#include "io/console.h"
#include "io/file_handle.h"
#include "convert/staging.h"
#include "io/writer.h"
#include "test_support.h"

namespace {

const std::string kSep = "-\xFE\xFE\r\n";
const std::string kFrom = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

std::string read_file(const char* name) {
  std::string bytes;
  FileHandle file(::open(name, O_RDONLY | O_CLOEXEC));
  char block[65536];
  ssize_t got = 0;
  while ((got = ::read(file.get(), block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(got));
  return bytes;
}

void write_file(const char* name, const std::string& bytes) {
  FileHandle file(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Runs the conversion in a private directory, with the dots sent to a file.
class Conversion : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quormig-convert-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    old_cwd_.reset(::getcwd(nullptr, 0));
    ASSERT_EQ(::chdir(dir), 0);
  }
  void TearDown() override {
    ::unlink("in.i");
    ::unlink("out.mbx");
    ::unlink("dots");
    ASSERT_EQ(::chdir(old_cwd_.get()), 0);
    ::rmdir(dir_.c_str());
  }

  // Converts what fd yields and returns the conversion's result; output and dots
  // receive what was written to the output file and the console.
  Failure convert_fd(int fd, std::size_t window_size, std::string& output, std::string& dots) {
    FileHandle out(::open("out.mbx", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<unsigned char> window(window_size);
    std::vector<unsigned char> out_buffer(kOutputBufferSize);
    OwnedInput input(fd);
    BufferedWriter writer(out.get(), out_buffer.data(), out_buffer.size());
    StagingFile staging(window.data(), window.size());

    FileHandle dot_file(::open("dots", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Failure failure = Failure::none;
    {
      Console console(dot_file.get());
      failure = convert_mailbox(input, writer, staging, console);
      EXPECT_TRUE(console.message(""));
    }

    struct stat st {};
    EXPECT_EQ(::lstat(kStagingName, &st), 0) << "the staging file exists until the finish stage";
    staging.remove();
    EXPECT_NE(::lstat(kStagingName, &st), 0) << "and is gone after it";
    EXPECT_TRUE(out.close());
    dots = read_file("dots");
    output = read_file("out.mbx");
    return failure;
  }

  // Returns the output bytes of a conversion that must succeed; dots receives
  // the progress dots printed.
  std::string convert(const std::string& source, std::size_t window_size, std::string& dots) {
    write_file("in.i", source);
    FileHandle in(::open("in.i", O_RDONLY | O_CLOEXEC));
    std::string output;
    EXPECT_EQ(convert_fd(in.get(), window_size, output, dots), Failure::none);
    return output;
  }

 private:
  std::string dir_;
  std::unique_ptr<char, decltype(&std::free)> old_cwd_{nullptr, &std::free};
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
  EXPECT_EQ(convert_fd(ours.get(), kStagingWindowSize, output, dots), Failure::source_read);
  EXPECT_EQ(dots, "..") << "both separator lines came before the error";
}

TEST_F(Conversion, AStagingFileCutShortIsAReadFailure) {
  // A message that spills into the staging file, which something then cuts
  // short before it is read back.
  unsigned char window[16];
  StagingFile staging(window, sizeof window);
  ASSERT_EQ(staging.open(), Failure::none);
  const std::string message(100, 'm');
  ASSERT_EQ(staging.append(reinterpret_cast<const unsigned char*>(message.data()), message.size()), Failure::none);
  ASSERT_EQ(::truncate(kStagingName, 50), 0);

  FileHandle out(::open("out.mbx", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  unsigned char buffer[64];
  BufferedWriter writer(out.get(), buffer, sizeof buffer);
  EXPECT_EQ(staging.copy_to(writer), Failure::staging_read);
  staging.remove();
}

struct Case {
  const char* name;
  std::string source;
  std::string output;
  std::size_t dots;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"TwoMessages", kSep + "L1\r\nL2\r\n" + kSep + "L3\r\n" + kSep, kFrom + "L1\nL2\n\n" + kFrom + "L3\n\n", 3},
      {"AdjacentSeparators", kSep + kSep, kFrom + "\n", 2},
      {"OneSeparatorOnly", kSep, "", 1},
      {"TrailingMessage", kSep + "a\r\nb", kFrom + "a\nb\n", 1},
      {"TrailingLoneCr", kSep + "a\r", kFrom + "a\r\n", 1},
      {"LineEnds", kSep + "lf\ncrlf\r\ncrcrlf\r\r\nmid\rcr\n" + kSep,
       kFrom + "lf\ncrlf\ncrcrlf\r\nmid\rcr\n\n", 2},
      // The CR is byte 509 of the line and its LF byte 510: two chunks, one line end.
      {"CrLfSplitByTheChunkLimit", kSep + std::string(508, 'x') + "\r\n" + kSep,
       kFrom + std::string(508, 'x') + "\n\n", 2},
      {"SeparatorBytesInsideALongLine", kSep + std::string(509, 'y') + "-\xFE\xFE tail\n" + kSep,
       kFrom + std::string(509, 'y') + "-\xFE\xFE tail\n\n", 2},
      {"LongSeparatorLine", "-\xFE\xFE" + std::string(700, 's') + "\r\nbody\r\n" + kSep, kFrom + "body\n\n", 2},
      {"NulPassesThrough", kSep + std::string("a\0b\r\n", 5) + kSep, kFrom + std::string("a\0b\n", 4) + "\n", 2},
      {"FromLineIsNotQuoted", kSep + "From me\r\n" + kSep, kFrom + "From me\n\n", 2},
      // A large message, then a smaller one: what the first left in the staging
      // file must not show up after the second.
      {"ShorterMessageAfterLongerOne",
       kSep + std::string(3000, 'L') + "\r\n" + kSep + "short\r\n" + kSep + std::string(2000, 'M') + "\r\n" + kSep,
       kFrom + std::string(3000, 'L') + "\n\n" + kFrom + "short\n\n" + kFrom + std::string(2000, 'M') + "\n\n", 4},
  };
  return table;
}

struct Param {
  std::size_t case_index;
  std::size_t window_size;
};

void PrintTo(const Param& param, std::ostream* os) {
  *os << cases()[param.case_index].name << " with a window of " << param.window_size << " bytes";
}

class ConvertTable : public Conversion, public testing::WithParamInterface<Param> {};

TEST_P(ConvertTable, WritesExactRecords) {
  const Case& c = cases()[GetParam().case_index];
  std::string dots;
  EXPECT_EQ(convert(c.source, GetParam().window_size, dots), c.output);
  EXPECT_EQ(dots, std::string(c.dots, '.'));
}

std::vector<Param> all_params() {
  std::vector<Param> params;
  for (std::size_t i = 0; i < cases().size(); ++i) {
    for (std::size_t window : {std::size_t{1}, std::size_t{7}, std::size_t{512}, kStagingWindowSize}) {
      params.push_back({i, window});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Windows, ConvertTable, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(cases()[info.param.case_index].name) + "_window" +
                                  std::to_string(info.param.window_size);
                         });

}  // namespace
