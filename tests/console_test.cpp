/*
 * Checks, byte for byte, when console output reaches its descriptor: messages and errors at once,
 * dots at a flush, a full buffer or the next error. Each test writes through a fresh pipe and
 * drains it with shown(), so every expectation covers only what came since the previous one.
 */
#include "io/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "io/file_handle.h"

namespace {

// The console writes to a non-blocking pipe that the test reads.
class ConsoleOnPipe : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_end_ = FileHandle(fds[0]);
    write_end_ = FileHandle(fds[1]);
  }

  [[nodiscard]] int fd() const { return write_end_.get(); }

  // What the console has written so far and nobody has read yet.
  std::string shown() {
    // An empty pipe makes the non-blocking read fail, which becomes an empty string instead of a
    // hang.
    char bytes[8192];
    const ssize_t got = ::read(read_end_.get(), bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  FileHandle read_end_;
  FileHandle write_end_;
};

TEST_F(ConsoleOnPipe, MessagesShowAtOnceDotsWaitForAFlush) {
  Console console(fd());
  ASSERT_TRUE(console.message("Output file name: ", "a.mbx", "\n"));
  EXPECT_EQ(shown(), "Output file name: a.mbx\n");
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown(), "");
  ASSERT_TRUE(console.flush());
  EXPECT_EQ(shown(), "..");
  // With nothing pending, a second flush must not repeat the dots.
  ASSERT_TRUE(console.flush());
  EXPECT_EQ(shown(), "");
}

TEST_F(ConsoleOnPipe, ErrorLineStartsOnALineOfItsOwn) {
  Console console(fd());
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.error("ERROR: file ", "a.mbx", " could not be written\n"));
  EXPECT_EQ(shown(), ".\nERROR: file a.mbx could not be written\n");
  // The previous error ended its line, so no extra line feed comes first.
  ASSERT_TRUE(console.error("ERROR: again\n"));
  EXPECT_EQ(shown(), "ERROR: again\n");
}

TEST_F(ConsoleOnPipe, AFullBufferOfDotsIsWrittenWithoutAFlush) {
  Console console(fd());
  for (std::size_t i = 0; i < kConsoleBufferSize + 1; ++i) ASSERT_TRUE(console.dot());
  // The one dot beyond the buffer's size is still held back.
  EXPECT_EQ(shown(), std::string(kConsoleBufferSize, '.'));
}

}  // namespace
