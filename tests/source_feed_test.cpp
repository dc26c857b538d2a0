#include "io/source_feed.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "convert/separator.h"
#include "io/file_handle.h"
#include "test_support.h"

namespace {

// Waits until nothing is left unread in the pipe whose read end is fd, for at
// most ten seconds; false if that time ran out.
bool wait_until_drained(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unread = 0;
  while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return unread == 0;
}

std::vector<std::string> chunks_of(const std::string& bytes, std::size_t block_size = kInputBlockSize) {
  FileHandle file = file_with(bytes);
  OwnedInput in(file.get(), block_size);
  std::vector<std::string> chunks;
  const unsigned char* chunk = nullptr;
  while (const std::size_t length = read_chunk(in, chunk)) {
    EXPECT_LE(length, kMaxChunkLength);
    chunks.emplace_back(reinterpret_cast<const char*>(chunk), length);
  }
  EXPECT_FALSE(in.failed());
  return chunks;
}

struct ChunkCase {
  const char* name;
  std::string input;
  std::vector<std::string> chunks;
};

// What GoogleTest shows of a case, in its messages and in --gtest_list_tests.
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name << " (" << c.input.size() << " bytes, " << c.chunks.size() << " chunks)";
}

class ReadChunk : public testing::TestWithParam<ChunkCase> {};

TEST_P(ReadChunk, SplitsAtLineFeedsAndLimit) { EXPECT_EQ(chunks_of(GetParam().input), GetParam().chunks); }

const std::string k508(508, 'a');
const std::string k509(509, 'b');

INSTANTIATE_TEST_SUITE_P(Boundaries, ReadChunk,
                         testing::Values(ChunkCase{"Empty", "", {}},
                                         // 508 bytes and their LF make a 509-byte chunk.
                                         ChunkCase{"Line508", k508 + "\n", {k508 + "\n"}},
                                         // A 509-byte line fills a chunk; its LF comes alone.
                                         ChunkCase{"Line509", k509 + "\n", {k509, "\n"}},
                                         ChunkCase{"Line510", k509 + "c\n", {k509, "c\n"}},
                                         ChunkCase{"Line600",
                                                   std::string(599, 'd') + "\n",
                                                   {std::string(509, 'd'), std::string(90, 'd') + "\n"}},
                                         ChunkCase{"LastLineWithoutLineFeed", "one\ntwo", {"one\n", "two"}},
                                         ChunkCase{"NulIsAnOrdinaryByte",
                                                   std::string("a\0b\n\0\n", 6),
                                                   {std::string("a\0b\n", 4), std::string("\0\n", 2)}},
                                         ChunkCase{"BlankLines", "\n\n", {"\n", "\n"}}),
                         [](const testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

TEST(ReadChunkBlocks, ChunksSpanBlockBoundaries) {
  // Lines of 300 bytes straddle every 128 KiB block boundary at some point. A
  // block of a single chunk's length, the least that a caller may lend, moves
  // a part of a line to its front at nearly every chunk.
  std::string input;
  const std::string line = std::string(299, 'x') + "\n";
  for (int i = 0; i < 2000; ++i) input += line;
  input += std::string(1200, 'y');
  for (const std::size_t block_size : {kMaxChunkLength, std::size_t{1000}, kInputBlockSize}) {
    SCOPED_TRACE(testing::Message() << "block of " << block_size << " bytes");
    const auto chunks = chunks_of(input, block_size);
    ASSERT_EQ(chunks.size(), 2003U);
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(chunks[i], line);
    EXPECT_EQ(chunks[2000], std::string(509, 'y'));
    EXPECT_EQ(chunks[2001], std::string(509, 'y'));
    EXPECT_EQ(chunks[2002], std::string(182, 'y'));
  }
}

TEST(ReadChunkBlocks, ShortReadsFromAPipeStillFillChunks) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle read_end(fds[0]);
  FileHandle write_end(fds[1]);
  const std::string first(300, 'p');
  ASSERT_EQ(::write(write_end.get(), first.data(), first.size()), 300);
  // The rest arrives in a second write, once the reader has drained the first
  // from the pipe, so that the chunk takes two reads.
  OwnedInput in(read_end.get());
  const unsigned char* chunk = nullptr;
  bool drained = false;
  std::thread writer([&] {
    drained = wait_until_drained(read_end.get());
    const std::string rest = std::string(300, 'q') + "\n";
    EXPECT_EQ(::write(write_end.get(), rest.data(), rest.size()), 301);
    write_end = FileHandle();
  });
  EXPECT_EQ(read_chunk(in, chunk), kMaxChunkLength);
  EXPECT_EQ(read_chunk(in, chunk), 92U);
  EXPECT_EQ(read_chunk(in, chunk), 0U);
  writer.join();
  EXPECT_TRUE(drained) << "the reader never took the first write from the pipe";
}

TEST(ReadChunkBlocks, ACompleteLineFromAPipeIsNotHeldBack) {
  // A non-blocking pipe that stays open: one read more than the line needs
  // would fail with EAGAIN and end the input as an error.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  FileHandle read_end(fds[0]);
  FileHandle write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "-\xFE\xFE\n", 4), 4);
  OwnedInput in(read_end.get());
  const unsigned char* chunk = nullptr;
  ASSERT_EQ(read_chunk(in, chunk), 4U);
  EXPECT_TRUE(is_separator_line(chunk, 4));
  EXPECT_FALSE(in.failed());
}

TEST(ReadChunkBlocks, ReadErrorEndsInputAndIsReported) {
  FileHandle dir(::open(".", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.is_open());
  OwnedInput in(dir.get());
  const unsigned char* chunk = nullptr;
  EXPECT_EQ(read_chunk(in, chunk), 0U);
  EXPECT_TRUE(in.failed());
}

// Takes every byte the input yields, in bulk as the conversion does.
std::string drain(SourceFeed& in) {
  std::string bytes;
  do {
    bytes.append(reinterpret_cast<const char*>(in.unread()), in.unread_length());
    in.take(in.unread_length());
  } while (in.read_more());
  return bytes;
}

TEST(ChangingSource, AFileChangedWhileItIsReadIsAFailedRead) {
  // The file is converted as it stood when its reading began. Once its first
  // block is read, each row changes one thing: its size alone (bytes added,
  // as by a program that appends to it, and its time then put back), or its
  // modification time alone (rewritten to the same size). Its time starts long
  // past, so that a change shows whatever the file system's clock.
  constexpr std::size_t kSize = 10000;
  static const timespec kLongAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  struct Change {
    const char* name;
    void (*apply)(int fd);
  };
  const Change changes[] = {
      {"grown, its time put back",
       [](int fd) {
         ASSERT_EQ(::pwrite(fd, "added\n", 6, static_cast<off_t>(kSize)), 6);
         ASSERT_EQ(::futimens(fd, kLongAgo), 0);
       }},
      {"rewritten to its size",
       [](int fd) {
         const std::string other(kSize, 'o');
         ASSERT_EQ(::ftruncate(fd, 0), 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(kSize));
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    FileHandle file = file_with(std::string(kSize, 'f'));
    ASSERT_EQ(::futimens(file.get(), kLongAgo), 0);
    OwnedInput in(file.get(), 4096);
    ASSERT_TRUE(in.read_more());
    change.apply(file.get());
    drain(in);
    EXPECT_TRUE(in.failed());
  }
}

TEST(ChangingSource, StampsDifferInAnyOfTheirParts) {
  // Two changes within one second differ in their nanoseconds alone; the
  // change time, which no one can set back, and the size count as much.
  const SourceStamp start{100, {5, 500}, {7, 700}};
  struct Row {
    const char* name;
    SourceStamp end;
  };
  const Row rows[] = {
      {"modification time, in its nanoseconds", {100, {5, 501}, {7, 700}}},
      {"modification time, in its seconds", {100, {6, 500}, {7, 700}}},
      {"change time, in its nanoseconds", {100, {5, 500}, {7, 701}}},
      {"change time, in its seconds", {100, {5, 500}, {8, 700}}},
      {"size", {101, {5, 500}, {7, 700}}},
  };
  EXPECT_TRUE(same_stamp(start, start));
  for (const Row& row : rows) EXPECT_FALSE(same_stamp(start, row.end)) << row.name;
}

TEST(ChangingSource, AFileCutShortWhileItIsReadIsAFailedRead) {
  // Cut once the first block is read: inside that block, just past it, and far
  // from it. Cut after it was read to its end, and before the end was seen: the
  // file is now shorter than what was read. Either way, messages that were in
  // the file are not all converted, and the read must say so.
  const std::string bytes(40000, 'c');
  for (const off_t cut : {off_t{100}, off_t{4095}, off_t{4097}, off_t{30000}}) {
    SCOPED_TRACE(testing::Message() << "cut to " << cut << " bytes");
    FileHandle file = file_with(bytes);
    OwnedInput in(file.get(), 4096);
    ASSERT_TRUE(in.read_more());
    ASSERT_EQ(::ftruncate(file.get(), cut), 0);
    drain(in);
    EXPECT_TRUE(in.failed());
  }
  FileHandle file = file_with(bytes);
  OwnedInput in(file.get(), 65536);
  ASSERT_TRUE(in.read_more());
  ASSERT_EQ(in.unread_length(), bytes.size());
  ASSERT_EQ(::ftruncate(file.get(), 39999), 0);
  drain(in);
  EXPECT_TRUE(in.failed()) << "cut after its last byte was read";
}

TEST(Separator, ThreeBytesAtTheStart) {
  const auto is_sep = [](const std::string& s) {
    return is_separator_line(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_TRUE(is_sep("-\xFE\xFE"));
  EXPECT_TRUE(is_sep("-\xFE\xFE\r\n"));
  EXPECT_TRUE(is_sep("-\xFE\xFE anything at all\n"));
  EXPECT_FALSE(is_sep("-\xFE\n"));
  EXPECT_FALSE(is_sep("-\xFE"));
  EXPECT_FALSE(is_sep("\xFE\xFE-\n"));
  EXPECT_FALSE(is_sep(" -\xFE\xFE\n"));
  EXPECT_FALSE(is_sep("-\xFF\xFE\n"));
  EXPECT_FALSE(is_sep(""));
}

TEST(Separator, ValidSourceIsDecidedByTheFirstChunk) {
  const auto valid = [](const std::string& s) {
    FileHandle file = file_with(s);
    OwnedInput in(file.get());
    return is_valid_source(in);
  };
  EXPECT_TRUE(valid("-\xFE\xFE\nbody\n"));
  EXPECT_TRUE(valid("-\xFE\xFE"));
  EXPECT_FALSE(valid(""));
  EXPECT_FALSE(valid("-\xFE\n"));
  EXPECT_FALSE(valid("text\n-\xFE\xFE\n"));
  // The first chunk of a long first line starts at byte 0; the later one does not count.
  EXPECT_FALSE(valid(std::string(509, 'a') + "-\xFE\xFE\n"));
}

}  // namespace
