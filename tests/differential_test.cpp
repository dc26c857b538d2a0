// Each scan path against the oracle (oracle.h): every row of the conversion
// table, and 10,000 random mailboxes (QUORMIG_RANDOM_MAILBOXES, where it is set,
// asks for fewer or more), under read-block and output-buffer settings. Each
// must give the oracle's bytes and dots. The portable scan runs under every
// setting; a vector path runs only under those that leave its rounds room to run,
// and fails where they never did. The random mailboxes are made of '-', 0xFE,
// CR, LF, NUL and text, with separator markers at every offset mod 64 and where
// the read blocks and the output buffer end, and some of them reach past several
// read blocks and the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "conversion_cases.h"
#include "convert/mbox_writer.h"
#include "io/source_feed.h"
#include "oracle.h"
#include "tested_paths.h"

namespace {

struct Param {
  const ScanPathInfo* path;
  Setting setting;
};

void PrintTo(const Param& param, std::ostream* os) {
  *os << param.path->name << " scan with an output buffer of " << param.setting.output_buffer
      << " bytes and a read block of " << param.setting.block << " bytes";
}

// The table's settings, and two in which the rounds meet the ends of small read
// blocks and of a small output buffer often.
std::vector<Setting> differential_settings() {
  std::vector<Setting> settings = table_settings();
  settings.push_back({700, 300});
  settings.push_back({300, 200});
  return settings;
}

class Differential : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!scan_path_available(*GetParam().path)) GTEST_SKIP() << scan_path_missing(*GetParam().path);
    calls_before_ = vector_calls(*GetParam().path);
  }
  void TearDown() override {
    if (GetParam().path->width > 0 && !IsSkipped() && !HasFailure()) {
      EXPECT_GT(vector_calls(*GetParam().path), calls_before_) << "the path's vector rounds never ran";
    }
  }

  // Converts source on the path; it must give what the oracle says.
  void expect_oracle(const std::string& source, const std::string& what) {
    const Expected expected = oracle(source);
    const UsePath use(*GetParam().path);
    ASSERT_TRUE(use.ok());
    const Converted got = convert_bytes(source, GetParam().setting);
    ASSERT_EQ(got.failure, expected.valid ? ConversionFailure::none : ConversionFailure::source_invalid) << what;
    ASSERT_TRUE(same_bytes(got.output, expected.mbox)) << what;
    ASSERT_EQ(got.dots, std::string(expected.dots, '.')) << what;
  }

 private:
  std::size_t calls_before_ = 0;
};

TEST_P(Differential, TableRowsMatchTheOracle) {
  for (const Case& c : cases()) {
    expect_oracle(c.source, c.name);
    if (HasFatalFailure()) return;
  }
}

// Lines inside a record's text, past the first vectors of a call, at every
// offset of two 64-byte vectors: separator lines whose line feed is in the
// marker's vector, in the next, or further on; a separator right after
// another; lines that begin with a dash but are no separator; 0xFE bytes that
// begin no separator, at a line start without the dash and after a dash inside
// a line; and a CR LF pair that ends there, so that a CR is the last byte of a
// vector and its LF the next one's first.
TEST_P(Differential, LinesInRecordTextAtEveryVectorOffsetMatchTheOracle) {
  const std::string sep = "-\xFE\xFE";
  const std::string tails[] = {sep + "\r\n",
                               sep + "\n",
                               sep + std::string(30, 's') + "\r\n",
                               sep + std::string(70, 's') + "\r\n",
                               sep + "\r\n" + sep + "\r\n",
                               "-\xFEx\r\n-\r\n",
                               "--\r\n" + sep + "\r\n",
                               "\xFE\xFE\r\n",
                               "a" + sep + "\r\n",
                               "\r\n",
                               "x\r\r\n"};
  for (std::size_t offset = 128; offset < 256; ++offset) {
    for (const std::string& tail : tails) {
      const std::string source =
          sep + "\r\n" + std::string(offset - 2, 'p') + "\r\n" + tail + std::string(150, 'w') + "\r\n" + sep + "\r\n";
      expect_oracle(source, "tail " + testing::PrintToString(tail) + " at byte " + std::to_string(offset));
      if (HasFatalFailure()) return;
    }
  }
}

// A random mailbox of about size bytes: a separator line, then pieces of
// separator bytes, line ends, NULs, text and whole separator lines; then
// separator markers put at line starts at an offset that is index mod 64, and
// next to the ends of read blocks and of output buffers.
std::string random_mailbox(std::mt19937_64& rng, std::size_t size, std::size_t index, const Setting& setting) {
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string source = "-\xFE\xFE";
  if (pick(2) == 0) source += std::string(pick(40), 's');
  source += pick(2) == 0 ? "\r\n" : "\n";
  while (source.size() < size) {
    switch (pick(12)) {
      case 0:
        source += '-';
        break;
      case 1:
        source += '\xFE';
        break;
      case 2:
        source += '\r';
        break;
      case 3:
        source += '\n';
        break;
      case 4:
        source += '\0';
        break;
      case 5:
      case 6:
        source += "\r\n";
        break;
      case 7:
        source += "\n-\xFE\xFE" + std::string(pick(80), 's') + (pick(2) == 0 ? "\r\n" : "\n");
        break;
      default:
        source += std::string(1 + pick(pick(4) == 0 ? 300 : 40), static_cast<char>('a' + pick(26)));
        break;
    }
  }
  // A marker at byte at, after a line feed; none in the first separator line.
  const auto marker_at = [&source](std::size_t at) {
    if (at < 8 || at + 3 > source.size()) return;
    source.replace(at - 1, 4, "\n-\xFE\xFE");
  };
  for (std::size_t at = index % 64; at < source.size(); at += 64 * (1 + (index / 64) % 7)) marker_at(at);
  for (const std::size_t end : {setting.block, setting.output_buffer}) {
    for (std::size_t at = end; at < source.size() && end >= 8; at += end) marker_at(at - 3 + pick(5));
  }
  source.resize(std::min(source.size(), size));
  return source;
}

// The random mailboxes of a setting: 10,000, or as many as
// QUORMIG_RANDOM_MAILBOXES says, for a run under an emulator.
std::size_t random_mailboxes() {
  const char* asked = std::getenv("QUORMIG_RANDOM_MAILBOXES");
  return asked != nullptr && *asked != '\0' ? std::strtoul(asked, nullptr, 10) : 10000;
}

TEST_P(Differential, RandomMailboxesMatchTheOracle) {
  const Setting& setting = GetParam().setting;
  // The same mailboxes for every path under a setting.
  std::mt19937_64 rng(20050714 + setting.output_buffer * 131 + setting.block);
  // Where the rounds may run, every hundredth mailbox reaches past three read
  // blocks and the output buffer, and the rest up to 4 KB. Where they cannot,
  // the mailboxes stay within a few KB, which is still past several 5-byte
  // blocks or a 64-byte output buffer.
  const bool rounds = rounds_fit(setting, vector_paths().front()->width);
  const std::size_t small =
      rounds ? std::clamp<std::size_t>(3 * setting.block + setting.output_buffer, 600, 4000) : 600;
  const std::size_t large = rounds ? 3 * setting.block + setting.output_buffer + 5000 : 4000;
  const std::size_t count = random_mailboxes();
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t size = index % 100 == 99 ? large : static_cast<std::size_t>(rng() % small);
    const std::string source = random_mailbox(rng, size, index, setting);
    expect_oracle(source,
                  "random mailbox " + std::to_string(index) + " of " + std::to_string(source.size()) + " bytes");
    if (HasFatalFailure()) return;
  }
}

// The portable scan under every setting; each vector path under those that
// leave its rounds room, the others being the portable scan's alone.
std::vector<Param> all_params() {
  std::vector<Param> params;
  for (const Setting& setting : differential_settings()) params.push_back({&portable_path(), setting});
  for (const ScanPathInfo* path : vector_paths()) {
    for (const Setting& setting : differential_settings()) {
      if (rounds_fit(setting, path->width)) params.push_back({path, setting});
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Paths, Differential, testing::ValuesIn(all_params()),
                         [](const testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.path->name) + "_output" +
                                  std::to_string(info.param.setting.output_buffer) + "_block" +
                                  std::to_string(info.param.setting.block);
                         });

}  // namespace
