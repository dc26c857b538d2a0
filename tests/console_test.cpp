#include "io/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "io/file_handle.h"

namespace {

// Standard output goes to a non-blocking pipe for the test's lifetime.
class ConsoleOnPipe : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_end_ = FileHandle(fds[0]);
    saved_stdout_ = FileHandle(::dup(STDOUT_FILENO));
    ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(fds[1]);
  }
  void TearDown() override { ::dup2(saved_stdout_.get(), STDOUT_FILENO); }

  std::string shown() {
    char bytes[8192];
    const ssize_t got = ::read(read_end_.get(), bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  FileHandle read_end_;
  FileHandle saved_stdout_;
};

TEST_F(ConsoleOnPipe, MessagesShowAtOnceDotsWaitForATick) {
  Console console;
  ASSERT_TRUE(console.message("Output file name: ", "a.mbx", "\n"));
  EXPECT_EQ(shown(), "Output file name: a.mbx\n");
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown(), "");
  ::usleep(120'000);
  ASSERT_TRUE(console.tick());
  EXPECT_EQ(shown(), "..");
}

TEST_F(ConsoleOnPipe, ErrorLineStartsOnALineOfItsOwn) {
  Console console;
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.error("ERROR: file ", "a.mbx", " could not be written\n"));
  EXPECT_EQ(shown(), ".\nERROR: file a.mbx could not be written\n");
  ASSERT_TRUE(console.error("ERROR: again\n"));
  EXPECT_EQ(shown(), "ERROR: again\n");
}

TEST_F(ConsoleOnPipe, AFullBufferOfDotsIsWrittenWithoutATick) {
  Console console;
  for (std::size_t i = 0; i < kConsoleBufferSize + 1; ++i) ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown(), std::string(kConsoleBufferSize, '.'));
}

}  // namespace
