/*
 * Builds the expected conversion in memory by walking the source line by line. Text gathers in one
 * message buffer, which a separator line or the end of input turns into a record. A source that
 * does not begin with a separator returns early with empty output and no dots.
 */
#include "oracle.h"

namespace {

constexpr std::string_view kSeparator = "-\xFE\xFE";
constexpr std::string_view kRecordStart = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

std::string without_crlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR goes only when LF follows directly: "a\r\r\n" becomes "a\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Expected oracle(std::string_view source) {
  Expected expected;
  expected.valid = source.substr(0, kSeparator.size()) == kSeparator;
  if (!expected.valid) return expected;
  std::string message;
  const auto close_message = [&] {
    expected.mbox += kRecordStart;
    expected.mbox += without_crlf(message);
    expected.mbox += '\n';
  };
  std::size_t start = 0;
  while (start < source.size()) {
    const std::size_t lf = source.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? source.size() : lf + 1;
    const std::string_view line = source.substr(start, end - start);
    start = end;
    if (line.substr(0, kSeparator.size()) == kSeparator) {
      // The first separator has no message to close; two in a row yield an empty record.
      if (expected.dots++ > 0) close_message();
      message.clear();
    } else {
      message += line;
    }
  }
  if (!message.empty()) close_message();
  return expected;
}
