// write_records on its own, over every path: what it holds back for the next block,
// where records begin and end, and separators, separator lines of every length and
// CR LF pairs at every position of the scan's vectors.
#include "convert/line_scan.h"
#include "convert/scan_paths.h"
#include "tested_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kFrom = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

struct Scanned {
  std::size_t consumed;
  std::string produced;
  bool out_of_room;
  ScanState state;
};

// One call, with room bytes of room (by default more than the text can become).
Scanned scan(const std::string& text, bool at_end, ScanState state, std::size_t room = 0) {
  if (room == 0) room = 2 * text.size() + 2 * kFrom.size();
  std::vector<unsigned char> dst(room);
  const Scan result =
      write_records(reinterpret_cast<const unsigned char*>(text.data()), text.size(), dst.data(), room, at_end, state);
  return {result.consumed, std::string(dst.begin(), dst.begin() + static_cast<long>(result.produced)),
          result.out_of_room, state};
}

// The states a call may start in: inside a line of an open record, at a line
// start in one, at the line start after a separator line (no record open), and
// inside a separator line.
constexpr ScanState kMidLine{false, false, true, 0};
constexpr ScanState kLineStart{false, true, true, 0};
constexpr ScanState kAfterSeparator{false, true, false, 0};
constexpr ScanState kInSeparator{true, false, false, 0};

bool same_state(const ScanState& a, const ScanState& b) {
  return a.in_separator == b.in_separator && a.at_line_start == b.at_line_start && a.in_record == b.in_record &&
         a.separators == b.separators;
}

std::string describe(const ScanState& s) {
  return std::string(s.in_separator ? "in a separator line" : "in text") +
         (s.at_line_start ? ", at a line start" : "") + (s.in_record ? ", record open" : ", no record open") + ", " +
         std::to_string(s.separators) + " dots";
}

// Each path's own calls of write_records; the paths that reach the vector
// rounds here are checked to have run them, in the cases that are long enough.
class ScanPaths : public testing::TestWithParam<const ScanPathInfo*> {
 protected:
  void SetUp() override {
    if (!scan_path_available(*GetParam())) GTEST_SKIP() << scan_path_missing(*GetParam());
    use_ = std::make_unique<UsePath>(*GetParam());
    ASSERT_TRUE(use_->ok());
    calls_before_ = vector_calls(*GetParam());
  }
  void TearDown() override {
    if (GetParam()->width > 0 && !IsSkipped()) {
      EXPECT_GT(vector_calls(*GetParam()), calls_before_) << "the path's vector rounds never ran";
    }
    use_.reset();
  }

 private:
  std::unique_ptr<UsePath> use_;
  std::size_t calls_before_ = 0;
};

struct HoldCase {
  const char* name;
  ScanState start;
  std::string text;
  bool at_end;
  std::size_t consumed;
  std::string produced;
  ScanState after;
};

// Long text that brings the scan from a line start in an open record to each
// start state, so that the vector paths reach the case too; it is run with and
// without it, so that the portable tail does.
struct Lead {
  std::string text;
  std::string produced;
  std::size_t separators;
};
Lead lead_to(const ScanState& start) {
  const std::string line = std::string(150, 'a') + "\r\n";
  const std::string converted = std::string(150, 'a') + "\n";
  if (start.in_separator) return {line + "-\xFE\xFE" + std::string(80, 's'), converted + "\n", 1};
  if (!start.in_record) return {line + "-\xFE\xFE" + std::string(80, 's') + "\r\n", converted + "\n", 1};
  if (!start.at_line_start) return {line + std::string(100, 'b'), converted + std::string(100, 'b'), 0};
  return {line, converted, 0};
}

const std::vector<HoldCase>& hold_cases() {
  static const std::vector<HoldCase> table = {
      {"CrAtTheEndWaits", kMidLine, "abc\r", false, 3, "abc", kMidLine},
      {"CrAtTheEndOfInputIsTextAndTheRecordCloses", kMidLine, "abc\r", true, 4, "abc\r\n", {false, false, false, 0}},
      {"DashAtALineStartWaits", kLineStart, "x\n-", false, 2, "x\n", kLineStart},
      {"DashFeAtALineStartWaits", kLineStart, "x\r\n-\xFE", false, 3, "x\n", kLineStart},
      {"DashFeAtTheEndOfInputIsText", kLineStart, "x\r\n-\xFE", true, 5, "x\n-\xFE\n", {false, false, false, 0}},
      {"NoSeparatorPrefixNeedNotWait", kLineStart, "x\n-\xFF", false, 4, "x\n-\xFF", kMidLine},
      {"SeparatorClosesTheRecordAndTheNextBegins",
       kLineStart,
       "x\r\n-\xFE\xFE rest\r\nnext\r\n",
       false,
       19,
       "x\n\n" + kFrom + "next\n",
       {false, true, true, 1}},
      {"SeparatorMarkerInsideALine", kLineStart, "x-\xFE\xFE\r\n", false, 6, "x-\xFE\xFE\n", kLineStart},
      {"SeparatorOnlyAtALineStart", kMidLine, "-\xFE\xFE\n", false, 4, "-\xFE\xFE\n", kLineStart},
      {"SeparatorFirst", kLineStart, "-\xFE\xFE\n", false, 4, "\n", {false, true, false, 1}},
      {"SeparatorLineWithoutItsLineFeedYet", kLineStart, "-\xFE\xFE tag", false, 7, "\n", {true, false, false, 1}},
      // A message's first byte begins its record, but not one that may begin a separator.
      {"DashAfterSeparatorWaitsWithoutFromLine", kAfterSeparator, "-", false, 0, "", kAfterSeparator},
      {"CrAfterSeparatorBeginsTheRecordAndWaits", kAfterSeparator, "\r", false, 0, kFrom, {false, false, true, 0}},
      {"NothingAfterTheLastSeparatorIsNoRecord", kAfterSeparator, "", true, 0, "", kAfterSeparator},
      {"OneByteAfterTheLastSeparatorIsARecord", kAfterSeparator, "z", true, 1, kFrom + "z\n", {false, false, false, 0}},
      {"AdjacentSeparatorsMakeEmptyRecords",
       kAfterSeparator,
       "-\xFE\xFE\r\n-\xFE\xFE\n",
       false,
       9,
       kFrom + "\n" + kFrom + "\n",
       {false, true, false, 2}},
      {"SeparatorLineIsSkippedToItsLineFeed",
       kInSeparator,
       "x\r-\xFE\xFE\nm",
       false,
       7,
       kFrom + "m",
       {false, false, true, 0}},
      {"SeparatorLineToTheEndOfInput", kInSeparator, "-\xFE\xFE xyz", true, 7, "", kInSeparator},
  };
  return table;
}

TEST_P(ScanPaths, HoldsBackWhatTheNextBlockDecides) {
  for (const HoldCase& c : hold_cases()) {
    for (const bool with_lead : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_lead ? " after a long lead" : ""));
      const Lead lead = with_lead ? lead_to(c.start) : Lead{"", "", 0};
      ScanState after = c.after;
      after.separators += lead.separators;
      const Scanned got = scan(lead.text + c.text, c.at_end, with_lead ? kLineStart : c.start);
      EXPECT_EQ(got.consumed, lead.text.size() + c.consumed);
      EXPECT_EQ(got.produced, lead.produced + c.produced);
      EXPECT_FALSE(got.out_of_room);
      EXPECT_TRUE(same_state(got.state, after)) << describe(got.state) << ", expected " << describe(after);
    }
  }
}

// A separator line of every length from 3 to 70 bytes after a line of every
// length from 0 to 100 bytes, then a long line and a second separator line of the
// same length: the first separator's bytes, its line feed and the CR LF before it
// fall on every position of a vector and on both sides of a vector's end, and the
// vectors after it start at every offset. The input ends with the second
// separator line.
TEST_P(ScanPaths, HandlesSeparatorLinesOfEveryLengthAtEveryPosition) {
  for (std::size_t length = 0; length <= 100; ++length) {
    for (std::size_t separator_length = 3; separator_length <= 70; ++separator_length) {
      for (const std::string& end : {std::string("\r\n"), std::string("\n")}) {
        SCOPED_TRACE("line of " + std::to_string(length) + (end.size() == 2 ? " bytes, CR LF" : " bytes, LF") +
                     ", separator line of " + std::to_string(separator_length) + " bytes");
        const std::string line(length, 'q');
        std::string separator = "-\xFE\xFE" + std::string(separator_length - 3, 's');
        if (separator_length > 3) separator.back() = '\n';
        const std::string text = line + end + separator + std::string(100, 'r') + "\r\n" + separator;
        const Scanned got = scan(text, true, kLineStart);
        EXPECT_EQ(got.consumed, text.size());
        // A separator line of three bytes has no line feed: the long line is part of it.
        const std::string next = kFrom + (separator_length > 3 ? std::string(100, 'r') + "\n" : "") + "\n";
        EXPECT_EQ(got.produced, line + "\n\n" + next);
        EXPECT_EQ(got.state.separators, 2U);
        EXPECT_FALSE(got.state.in_record);
      }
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
    const Scanned got = scan(text, false, kMidLine);
    EXPECT_EQ(got.consumed, text.size());
    EXPECT_EQ(got.produced, expected);
    EXPECT_FALSE(got.out_of_room);
  }
}

// Records of two lines each, between separators, scanned with every room from
// the least the scan accepts to more than they need, each call given what the
// last one left: the calls stop when the next thing does not fit, never write
// past their room, and together write what one call with room for all writes.
TEST_P(ScanPaths, StopsWhereTheRoomEndsAndGoesOn) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += std::string(20 + 7 * i, 'm') + "\r\n" + "x\r\n" + "-\xFE\xFE\r\n";
  text += "-\xFE\xFE\r\nlast";
  const Scanned whole = scan(text, true, kAfterSeparator);
  ASSERT_EQ(whole.consumed, text.size());
  for (std::size_t room = kFromLineLength + 1; room <= 300; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    ScanState state = kAfterSeparator;
    std::string produced;
    std::size_t pos = 0;
    for (int calls = 0; calls < 10000; ++calls) {
      std::vector<unsigned char> dst(room + 64, 0xA5);
      const Scan got = write_records(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos,
                                     dst.data(), room, true, state);
      ASSERT_LE(got.produced, room);
      ASSERT_EQ(std::vector<unsigned char>(dst.begin() + static_cast<long>(room), dst.end()),
                std::vector<unsigned char>(64, 0xA5))
          << "written past the room";
      produced.append(dst.begin(), dst.begin() + static_cast<long>(got.produced));
      pos += got.consumed;
      if (!got.out_of_room) break;
      // A call that stops for room has filled it but for less than a From line and an empty line.
      EXPECT_LT(room - got.produced, kFromLineLength + 1);
    }
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(produced, whole.produced);
    EXPECT_TRUE(same_state(state, whole.state)) << describe(state);
  }
}

// Until something forces a path, the scan is the widest that this processor
// runs: AVX-512 with its byte compress where it has that, else AVX2 where it has
// it, SSE2 on any other x86-64, elsewhere the portable one. On an x86-64 without
// AVX2 a pick of AVX2 would die of an illegal instruction at the first conversion.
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
    std::set<std::string> has;
    for (std::string flag; flags >> flag;) has.insert(flag);
    if (has.count("avx2") != 0 && has.count("avx512f") != 0 && has.count("avx512bw") != 0 &&
        has.count("avx512_vbmi2") != 0 && has.count("popcnt") != 0) {
      return "avx512";
    }
    if (has.count("avx2") != 0) return "avx2";
    // Every x86-64 processor has SSE2.
    return "sse2";
  }
#endif
  return "";
}

// What the tool's dispatch starts on, and what the tests start on too.
TEST(ScanDispatch, StartsOnThePathTheProcessorHas) {
  const std::string expected = expected_scan_path();
  if (expected.empty()) GTEST_SKIP() << "set QUORMIG_EXPECTED_SCAN_PATH to the path this processor must start on";
  EXPECT_EQ(widest_path(processor_features()).name, expected);
  EXPECT_EQ(current_scan_path().name, expected);
}

// The paths that the tests may force and the fuzzer and the benchmark run are
// those that the processor has, as it says from outside the program: a path
// offered without them would die of an illegal instruction. Those it lacks are
// refused, with the features they need.
TEST(ScanDispatch, OffersExactlyThePathsTheProcessorHas) {
  const std::string expected = expected_scan_path();
  if (expected.empty()) GTEST_SKIP() << "set QUORMIG_EXPECTED_SCAN_PATH to the path this processor must start on";
  bool beyond = false;  // past the widest path the processor has
  for (const ScanPathInfo& path : kScanPaths) {
    SCOPED_TRACE(path.name);
    EXPECT_EQ(scan_path_available(path), !beyond);
    EXPECT_EQ(scan_path_missing(path).empty(), !beyond) << scan_path_missing(path);
    const ScanPathInfo& before = current_scan_path();
    EXPECT_EQ(force_scan_path(path), !beyond);
    EXPECT_STREQ(current_scan_path().name, beyond ? before.name : path.name);
    force_scan_path(before);
    if (path.name == expected) beyond = true;
  }
  EXPECT_TRUE(beyond) << "no path is named " << expected;
}

// The path for each set of processor features.
TEST(ScanDispatch, PicksTheWidestPathTheFeaturesAllow) {
  struct Row {
    const char* name;
    unsigned features;
    const char* path;
  };
  constexpr unsigned kAll = kX86_64 | kAvx2 | kAvx512F | kAvx512BW | kAvx512Vbmi2 | kPopcnt;
  const Row rows[] = {
      {"AVX-512 with VBMI2", kAll, "avx512"},
      {"AVX-512 without VBMI2", kAll & ~kAvx512Vbmi2, "avx2"},
      {"AVX-512 without BW", kAll & ~kAvx512BW, "avx2"},
      {"AVX-512 without F", kAll & ~kAvx512F, "avx2"},
      {"AVX-512 without POPCNT", kAll & ~kPopcnt, "avx2"},
      {"AVX-512 without AVX2", kAll & ~kAvx2, "sse2"},
      {"AVX2 alone", kX86_64 | kAvx2 | kPopcnt, "avx2"},
      {"neither", kX86_64 | kPopcnt, "sse2"},
      {"not an x86-64", 0, "portable"},
      {"not an x86-64, whatever else it says", kAll & ~kX86_64, "portable"},
  };
  for (const Row& row : rows) {
    // A build for another processor has no x86-64 paths, whatever the features.
    const char* path = scan_path_named(row.path).function != nullptr ? row.path : "portable";
    EXPECT_STREQ(widest_path(row.features).name, path) << row.name;
  }
}

// A line that begins like a separator but is not one, at every position of a
// text longer than two vectors: '-' 0xFE, then another byte; '-', another
// byte, then 0xFE. Each is text, taken whole, and no dot is counted.
TEST_P(ScanPaths, NearSeparatorsAreTextAtEveryPosition) {
  for (const std::string& near : {std::string("\n-\xFEx"), std::string("\n-x\xFE")}) {
    for (std::size_t at = 0; at + near.size() <= 160; ++at) {
      SCOPED_TRACE((near[2] == 'x' ? "'-' x 0xFE" : "'-' 0xFE x") + std::string(" at byte ") + std::to_string(at));
      std::string text(160, 't');
      text.replace(at, near.size(), near);
      const Scanned got = scan(text, false, kMidLine);
      EXPECT_EQ(got.consumed, text.size());
      EXPECT_EQ(got.produced, text);
      EXPECT_EQ(got.state.separators, 0U);
    }
  }
}

// The rounds take whole vectors of the path's width, and leave the last two
// vectors' worth to the portable scan: so a text of three vectors less a byte
// gives them one vector, and the path's entry in the table names the function
// of its own width. The portable scan has no rounds.
TEST_P(ScanPaths, RoundsTakeOneVectorOfThePathsWidth) {
  const std::size_t width = GetParam()->width;
  const std::string text(width == 0 ? 200 : 3 * width - 1, 't');
  std::vector<unsigned char> dst(2 * text.size() + 2 * kFromLineLength);
  ScanState state = kMidLine;
  const Scan got = write_records(reinterpret_cast<const unsigned char*>(text.data()), text.size(), dst.data(),
                                 dst.size(), false, state);
  EXPECT_EQ(got.consumed, text.size());
  EXPECT_EQ(got.vector_consumed, width);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScanPaths, testing::ValuesIn(tested_paths()),
                         [](const testing::TestParamInfo<const ScanPathInfo*>& info) { return info.param->name; });

}  // namespace
