#include "io/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "io/file_handle.h"

namespace {

// The time the console sees, set by the tests.
std::int64_t fake_now = 0;
int clock_reads = 0;
std::int64_t fake_clock() {
  ++clock_reads;
  return fake_now;
}

constexpr std::int64_t kMillisecond = 1'000'000;

// The console writes to a non-blocking pipe that the test reads.
class ConsoleOnPipe : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_end_ = FileHandle(fds[0]);
    write_end_ = FileHandle(fds[1]);
    fake_now = 1000 * kMillisecond;
  }

  [[nodiscard]] int fd() const { return write_end_.get(); }

  // What the console has written so far and nobody has read yet.
  std::string shown() {
    char bytes[8192];
    const ssize_t got = ::read(read_end_.get(), bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  FileHandle read_end_;
  FileHandle write_end_;
};

TEST_F(ConsoleOnPipe, MessagesShowAtOnceDotsWaitForATick) {
  Console console(fd(), fake_clock);
  ASSERT_TRUE(console.message("Output file name: ", "a.mbx", "\n"));
  EXPECT_EQ(shown(), "Output file name: a.mbx\n");
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown(), "");
  // What a tick shows after the clock has moved on by the given milliseconds.
  const auto shown_after_tick = [&](std::int64_t milliseconds) {
    fake_now += milliseconds * kMillisecond;
    EXPECT_TRUE(console.tick());
    return shown();
  };
  // A tick shows the dots once a tenth of a second has passed since the last
  // flush: first the message's, then the tick's own.
  EXPECT_EQ(shown_after_tick(99), "");
  EXPECT_EQ(shown_after_tick(1), "..");
  ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown_after_tick(99), "");
  EXPECT_EQ(shown_after_tick(1), ".");
}

TEST_F(ConsoleOnPipe, ErrorLineStartsOnALineOfItsOwn) {
  Console console(fd(), fake_clock);
  ASSERT_TRUE(console.dot());
  ASSERT_TRUE(console.error("ERROR: file ", "a.mbx", " could not be written\n"));
  EXPECT_EQ(shown(), ".\nERROR: file a.mbx could not be written\n");
  ASSERT_TRUE(console.error("ERROR: again\n"));
  EXPECT_EQ(shown(), "ERROR: again\n");
}

TEST_F(ConsoleOnPipe, AFullBufferOfDotsIsWrittenWithoutATick) {
  Console console(fd(), fake_clock);
  for (std::size_t i = 0; i < kConsoleBufferSize + 1; ++i) ASSERT_TRUE(console.dot());
  EXPECT_EQ(shown(), std::string(kConsoleBufferSize, '.'));
}

TEST_F(ConsoleOnPipe, ADotDoesNotReadTheClock) {
  // A mailbox of small messages prints a dot every few dozen bytes; the clock
  // is for the ticks between them.
  Console console(fd(), fake_clock);
  const int reads_before = clock_reads;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(console.dot());
  EXPECT_EQ(clock_reads, reads_before);
  ASSERT_TRUE(console.tick());
  EXPECT_EQ(clock_reads, reads_before + 1);
}

}  // namespace
