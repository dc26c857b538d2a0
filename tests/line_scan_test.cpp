// scan_text on its own, over every path: what it holds back for the next block,
// and separators and CR LF pairs at every position of the scan's vectors.
#include "convert/line_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Scanned {
  std::size_t consumed;
  std::string produced;
  bool separator;
  bool at_line_start;
};

Scanned scan(const std::string& text, bool at_end, bool at_line_start) {
  std::vector<unsigned char> dst(text.size());
  const Scan result =
      scan_text(reinterpret_cast<const unsigned char*>(text.data()), text.size(), dst.data(), at_end, at_line_start);
  return {result.consumed, std::string(dst.begin(), dst.begin() + static_cast<long>(result.produced)), result.separator,
          at_line_start};
}

class ScanPaths : public testing::TestWithParam<ScanPath> {
 protected:
  void SetUp() override {
    saved_ = current_scan_path();
    if (!force_scan_path(GetParam())) GTEST_SKIP() << "this processor cannot run that scan";
  }
  void TearDown() override { force_scan_path(saved_); }

 private:
  ScanPath saved_ = ScanPath::scalar;
};

struct HoldCase {
  const char* name;
  std::string text;
  bool at_end;
  bool at_line_start;
  std::size_t consumed;
  std::string produced;
  bool separator;
  bool line_start_after;
};

// Long text before each case's point of interest, so that the vector paths
// reach it too, and without it, so that the scalar tail does.
const std::string kLead = std::string(150, 'a') + "\r\n";

const std::vector<HoldCase>& hold_cases() {
  static const std::vector<HoldCase> table = {
      {"CrAtTheEndWaits", "abc\r", false, false, 3, "abc", false, false},
      {"CrAtTheEndOfInputIsText", "abc\r", true, false, 4, "abc\r", false, false},
      {"DashAtALineStartWaits", "x\n-", false, true, 2, "x\n", false, true},
      {"DashFeAtALineStartWaits", "x\r\n-\xFE", false, true, 3, "x\n", false, true},
      {"DashFeAtTheEndOfInputIsText", "x\r\n-\xFE", true, true, 5, "x\n-\xFE", false, false},
      {"NoSeparatorPrefixNeedNotWait", "x\n-\xFF", false, true, 4, "x\n-\xFF", false, false},
      {"SeparatorStops", "x\r\n-\xFE\xFE rest\r\n", false, true, 3, "x\n", true, true},
      {"SeparatorMarkerInsideALine", "x-\xFE\xFE\r\n", false, false, 6, "x-\xFE\xFE\n", false, true},
      {"SeparatorFirstOnlyAtALineStart", "-\xFE\xFE\n", true, false, 4, "-\xFE\xFE\n", false, true},
      {"SeparatorFirst", "-\xFE\xFE\n", true, true, 0, "", true, true},
  };
  return table;
}

TEST_P(ScanPaths, HoldsBackWhatTheNextBlockDecides) {
  for (const HoldCase& c : hold_cases()) {
    for (const bool lead : {false, true}) {
      if (lead && !c.at_line_start) continue;  // after the lead the case would start a line
      SCOPED_TRACE(std::string(c.name) + (lead ? " after a long line" : ""));
      const std::string prefix = lead ? kLead : "";
      const std::string expected_prefix = lead ? std::string(150, 'a') + "\n" : "";
      const Scanned got = scan(prefix + c.text, c.at_end, c.at_line_start);
      EXPECT_EQ(got.consumed, prefix.size() + c.consumed);
      EXPECT_EQ(got.produced, expected_prefix + c.produced);
      EXPECT_EQ(got.separator, c.separator);
      EXPECT_EQ(got.at_line_start, c.line_start_after);
    }
  }
}

// A separator line after a line of every length from 0 to 100 bytes, so that
// its first byte, and the CR LF before it, fall on every position of a vector
// and on both sides of a vector's end.
TEST_P(ScanPaths, FindsSeparatorsAtEveryPosition) {
  for (std::size_t length = 0; length <= 100; ++length) {
    for (const std::string& end : {std::string("\r\n"), std::string("\n")}) {
      SCOPED_TRACE("line of " + std::to_string(length) + (end.size() == 2 ? " bytes, CR LF" : " bytes, LF"));
      const std::string line(length, 'q');
      const std::string text = line + end + "-\xFE\xFE sep\r\n" + std::string(100, 'r');
      const Scanned got = scan(text, true, false);
      EXPECT_EQ(got.consumed, length + end.size());
      EXPECT_EQ(got.produced, line + "\n");
      EXPECT_TRUE(got.separator);
      EXPECT_TRUE(got.at_line_start);
    }
  }
}

// CR LF pairs, lone CRs and NUL bytes at every position, with no separator:
// everything is taken, and only the CRs of CR LF pairs are left out.
TEST_P(ScanPaths, DropsOnlyTheCrOfEachPairAtEveryPosition) {
  for (std::size_t at = 0; at <= 100; ++at) {
    SCOPED_TRACE("pair at byte " + std::to_string(at));
    std::string text(200, 't');
    std::string expected = text;
    text.replace(at, 4, std::string("\r\n\0\r", 4));
    expected.replace(at, 4, std::string("\n\0\r", 3));
    const Scanned got = scan(text, true, false);
    EXPECT_EQ(got.consumed, text.size());
    EXPECT_EQ(got.produced, expected);
    EXPECT_FALSE(got.separator);
  }
}

// Until something forces a path, the scan is the widest that this processor
// runs: AVX2 where it has it, SSE2 on any other x86-64, elsewhere the scalar one.
// On an x86-64 without AVX2 a pick of AVX2 would die of an illegal instruction
// at the first conversion.
// The path that this processor must start on, learnt from outside the program:
// QUORMIG_EXPECTED_SCAN_PATH where it is set (tools/ci-checks sets it for each
// emulated processor, whose flags /proc/cpuinfo does not show), else, on x86-64,
// the flags that the kernel lists in /proc/cpuinfo. Empty when neither says.
std::string expected_scan_path() {
  if (const char* named = std::getenv("QUORMIG_EXPECTED_SCAN_PATH")) return named;
#if defined(__x86_64__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream flags(line.substr(line.find(':') + 1));
    std::string flag;
    while (flags >> flag) {
      if (flag == "avx2") return "avx2";
    }
    // Every x86-64 processor has SSE2.
    return "sse2";
  }
#endif
  return "";
}

TEST(ScanDispatch, StartsOnThePathTheProcessorHas) {
  const std::string expected = expected_scan_path();
  if (expected.empty()) GTEST_SKIP() << "set QUORMIG_EXPECTED_SCAN_PATH to the path this processor must start on";
  EXPECT_EQ(scan_path_name(current_scan_path()), expected);
}

// A line that begins like a separator but is not one, at every position of a
// text longer than two vectors: '-' 0xFE, then another byte; '-', another
// byte, then 0xFE. Each is text, taken whole, and the scan never stops.
TEST_P(ScanPaths, NearSeparatorsAreTextAtEveryPosition) {
  for (const std::string& near : {std::string("\n-\xFEx"), std::string("\n-x\xFE")}) {
    for (std::size_t at = 0; at + near.size() <= 160; ++at) {
      SCOPED_TRACE((near[2] == 'x' ? "'-' x 0xFE" : "'-' 0xFE x") + std::string(" at byte ") + std::to_string(at));
      std::string text(160, 't');
      text.replace(at, near.size(), near);
      const Scanned got = scan(text, true, false);
      EXPECT_EQ(got.consumed, text.size());
      EXPECT_EQ(got.produced, text);
      EXPECT_FALSE(got.separator);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ScanPaths, testing::Values(ScanPath::scalar, ScanPath::sse2, ScanPath::avx2),
                         [](const testing::TestParamInfo<ScanPath>& info) { return scan_path_name(info.param); });

}  // namespace
