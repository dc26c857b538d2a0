#include "frontend/output_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

struct NameCase {
  const char* source;
  const char* derived;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.source)) << " -> " << testing::PrintToString(std::string(c.derived));
}

// A test name from the case's index and its source name, with every byte that
// a test name cannot hold shown as '_'.
std::string case_name(const testing::TestParamInfo<NameCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* c = info.param.source; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
  }
  return name;
}

class OutputNameTable : public testing::TestWithParam<NameCase> {};

TEST_P(OutputNameTable, DerivesName) {
  char name[kNameBufferSize];
  ASSERT_TRUE(make_output_name(GetParam().source, name));
  EXPECT_STREQ(name, GetParam().derived);
}

// Only the backslash separates directories; the first character is never examined.
INSTANTIATE_TEST_SUITE_P(Names, OutputNameTable,
                         testing::Values(NameCase{"inbox.i", "inbox.mbx"}, NameCase{"OUTBOX.O", "OUTBOX.mbx"},
                                         NameCase{"D:\\MAIL\\INBOX.I", "D:\\MAIL\\INBOX.mbx"},
                                         NameCase{"mail.d\\inbox", "mail.d\\inbox.mbx"}, NameCase{"inbox", "inbox.mbx"},
                                         NameCase{"a.b.i", "a.b.mbx"}, NameCase{"inbox.", "inbox.mbx"},
                                         NameCase{".i", ".i.mbx"}, NameCase{"x", "x.mbx"},
                                         NameCase{"mail.d/inbox", "mail.mbx"},
                                         NameCase{"../mail/inbox.i", "../mail/inbox.mbx"},
                                         NameCase{"../inbox", "..mbx"}, NameCase{"\\inbox", "\\inbox.mbx"},
                                         NameCase{"inbox.mbx", "inbox.mbx"}, NameCase{"", ".mbx"}),
                         case_name);

TEST(OutputName, LongestNameThatFits) {
  char name[kNameBufferSize];
  // 251 bytes of stem and ".mbx" make the 255 that the buffer holds.
  const std::string stem(251, 'a');
  ASSERT_TRUE(make_output_name((stem + ".i").c_str(), name));
  EXPECT_EQ(std::string(name), stem + ".mbx");
  ASSERT_TRUE(make_output_name(stem.c_str(), name));
  EXPECT_EQ(std::string(name), stem + ".mbx");
}

TEST(OutputName, RefusesNameThatWouldNotFit) {
  char name[kNameBufferSize];
  name[0] = 'z';
  const std::string stem(252, 'a');
  EXPECT_FALSE(make_output_name(stem.c_str(), name));
  EXPECT_FALSE(make_output_name((stem + ".i").c_str(), name));
  EXPECT_FALSE(make_output_name(std::string(4000, 'b').c_str(), name));
  EXPECT_EQ(name[0], 'z');  // nothing written
}

TEST(OutputName, LongSourceWithShortStemFits) {
  // The replaced extension may be long; only the result must fit.
  char name[kNameBufferSize];
  const std::string source = "in." + std::string(400, 'x');
  ASSERT_TRUE(make_output_name(source.c_str(), name));
  EXPECT_STREQ(name, "in.mbx");
}

}  // namespace
