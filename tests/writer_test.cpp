#include "io/writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "io/file_handle.h"

namespace {

constexpr off_t kKiB = 1024;

off_t round_up(off_t value, off_t unit) { return (value + unit - 1) / unit * unit; }

// The room the file holds, written or reserved.
off_t allocated(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_blocks * 512;
}

off_t size_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_size;
}

// A reservation step, a limit, and the pieces written, each flushed at once.
struct ReserveCase {
  const char* name;
  off_t step;
  off_t limit;
  std::size_t piece;
  int pieces;
};

void PrintTo(const ReserveCase& c, std::ostream* os) {
  *os << c.name << " (step " << c.step << ", limit " << c.limit << ", " << c.pieces << " pieces of " << c.piece << ")";
}

class ReserveSteps : public testing::TestWithParam<ReserveCase> {};

// After each write the file holds room up to the next multiple of the step
// past what was written, never more than the limit, and its size is what was
// written; the room beyond it is given back at the end. An anonymous file
// holds room in whole pages, so small steps show exactly.
TEST_P(ReserveSteps, ReservesAStepAtATimeUpToTheLimit) {
  const ReserveCase& c = GetParam();
  const off_t page = ::sysconf(_SC_PAGESIZE);
  FileHandle file(::memfd_create("quormig-writer-test", MFD_CLOEXEC));
  ASSERT_TRUE(file.is_open());
  {
    // Where this file system allocates in larger units than a page (huge
    // pages for anonymous files), the steps below cannot be told apart.
    FileHandle probe(::memfd_create("quormig-writer-probe", MFD_CLOEXEC));
    ASSERT_EQ(::fallocate(probe.get(), FALLOC_FL_KEEP_SIZE, 0, 1), 0);
    if (allocated(probe.get()) != page) GTEST_SKIP() << "anonymous files allocate more than a page at a time";
  }
  std::vector<unsigned char> buffer(16 * kKiB);
  BufferedWriter writer(file.get(), buffer.data(), buffer.size());
  writer.set_reserve_limit(c.limit, c.step);
  const std::string piece(c.piece, 'r');
  off_t written = 0;
  for (int i = 0; i < c.pieces; ++i) {
    ASSERT_TRUE(writer.write(piece.data(), piece.size()));
    ASSERT_TRUE(writer.flush());
    written += static_cast<off_t>(piece.size());
    const off_t reserved = std::min(round_up(written, c.step), c.limit);
    EXPECT_EQ(allocated(file.get()), round_up(std::max(written, reserved), page)) << "after " << written << " bytes";
    EXPECT_EQ(size_of(file.get()), written);
  }
  ASSERT_TRUE(writer.release_unused_room());
  EXPECT_EQ(allocated(file.get()), round_up(written, page));
  EXPECT_EQ(size_of(file.get()), written);
}

INSTANTIATE_TEST_SUITE_P(Writer, ReserveSteps,
                         testing::Values(
                             // Each step is taken as the writes reach into it.
                             ReserveCase{"StepsOf64KiB", 64 * kKiB, 1024 * kKiB, 10 * 1024, 20},
                             // A write that reaches past several steps takes them at once.
                             ReserveCase{"OneWriteOverSeveralSteps", 64 * kKiB, 1024 * kKiB, 150 * 1024, 2},
                             // The last step stops at the limit, and writes past it reserve nothing.
                             ReserveCase{"LimitWithinAStep", 64 * kKiB, 100 * kKiB, 10 * 1024, 14},
                             // A step larger than the limit reserves the limit at the first write.
                             ReserveCase{"StepPastTheLimit", 1024 * kKiB, 40 * kKiB, 4 * 1024, 12},
                             // No limit, no reservation.
                             ReserveCase{"NoLimit", 64 * kKiB, 0, 10 * 1024, 3}),
                         [](const testing::TestParamInfo<ReserveCase>& info) { return info.param.name; });

}  // namespace
