#include "conversion_cases.h"

#include <unistd.h>

#include <utility>

#include "convert/line_scan.h"
#include "convert/mbox_writer.h"
#include "convert/separator.h"
#include "io/console.h"
#include "io/file_handle.h"
#include "io/source_feed.h"
#include "io/writer.h"
#include "test_support.h"

namespace {

const std::string kSep = "-\xFE\xFE\r\n";
const std::string kFrom = "From dummy_quormig Thu Jul 14 23:23:36 2005\n";

// A separator line and message lines of CR LF ended 'f's, offset bytes in all,
// so that what is appended to it starts at that offset of the source; and the
// message text they become.
struct Filler {
  std::string source;
  std::string text;
};
Filler filler_to(std::size_t offset) {
  Filler filler{kSep, ""};
  while (filler.source.size() < offset) {
    const std::size_t left = offset - filler.source.size();
    const std::size_t line = left > 2000 ? 1000 : left - 2;  // the last line takes the rest exactly
    filler.source += std::string(line, 'f') + "\r\n";
    filler.text += std::string(line, 'f') + "\n";
  }
  return filler;
}

// The source up to offset, then tail; the output of that filler message, then rest.
Case at_offset(std::string name, std::size_t offset, const std::string& tail, const std::string& first_rest,
               const std::string& rest, std::size_t dots) {
  const Filler filler = filler_to(offset);
  return {std::move(name), filler.source + tail, kFrom + filler.text + first_rest + rest, dots};
}

// A message of exactly length bytes once converted: lines of 99 'm's and LF.
std::string message_of(std::size_t length, std::string& converted) {
  std::string source;
  converted.clear();
  while (converted.size() + 100 <= length) {
    source += std::string(99, 'm') + "\r\n";
    converted += std::string(99, 'm') + "\n";
  }
  source += std::string(length - converted.size(), 'e');
  converted += std::string(length - converted.size(), 'e');
  return source;
}

// A separator, a message of length converted bytes ending in LF, then a short message.
Case record_case(std::string name, std::size_t length) {
  std::string converted;
  const std::string body = message_of(length - 1, converted);
  return {std::move(name), kSep + body + "\r\n" + kSep + "next\r\n", kFrom + converted + "\n\n" + kFrom + "next\n\n",
          2};
}

// The message length of the record cases.
constexpr std::size_t kTestLength = 4096;
// An output buffer that the record of a record_case message of kTestLength
// bytes fills exactly, so that the buffer is written out just before, just
// after or right at the record's end.
const std::size_t kTestOutputBuffer = kFrom.size() + kTestLength + 1;

// A separator, then a last message of length bytes with LF line ends, which the
// input ends with: its record, kFrom.size() + length + 1 bytes, is the longest
// that can fill an output buffer exactly, since the source is no longer than
// the text it becomes.
Case trailing_case(std::string name, std::size_t length) {
  const std::string text = std::string(length - 1, 't') + "\n";
  return {std::move(name), kSep + text, kFrom + text + "\n", 1};
}

// A record that leaves left bytes of a kTestOutputBuffer buffer free, then a
// second separator line and, if adjacent, a third at once, whose record has no
// lines; then a last message. So the empty record, or the next From line,
// starts left bytes before the buffer's end.
Case buffer_end_case(const std::string& name, std::size_t left, bool adjacent) {
  std::string converted;
  const std::string body = message_of(kTestLength - left - 1, converted);
  const std::string empty = adjacent ? kSep : "";
  return {name + std::to_string(left) + "BytesBeforeTheOutputBuffersEnd",
          kSep + body + "\r\n" + kSep + empty + "next\r\n" + kSep,
          kFrom + converted + "\n\n" + (adjacent ? kFrom + "\n" : "") + kFrom + "next\n\n", adjacent ? 4U : 3U};
}

// A line of length bytes that starts with as much of the separator marker as
// fits: up to three bytes it is text, the marker's first bytes and a line feed;
// four bytes are the marker and LF, five the marker and CR LF, and longer ones
// have 's' bytes before the CR LF.
std::string marker_line(std::size_t length) {
  if (length <= kSeparatorMarkerLength) return std::string("-\xFE\xFE").substr(0, length - 1) + "\n";
  if (length == kSeparatorMarkerLength + 1) return "-\xFE\xFE\n";
  return "-\xFE\xFE" + std::string(length - kSeparatorMarkerLength - 2, 's') + "\r\n";
}

// Three such lines of length bytes in a row, between two messages of a few
// vectors, so that a run of separator lines of that length meets the vector
// scan, and its lines start at every offset of a vector as the length goes.
Case separator_run_case(std::size_t length) {
  const std::string before = std::string(150, 'a') + "\r\n";
  const std::string after = std::string(150, 'b') + "\r\n";
  const std::string line = marker_line(length);
  const std::string run = line + line + line;
  const std::string name = "RunOfThreeLinesOf" + std::to_string(length) + "Bytes";
  const std::string b_text = std::string(150, 'b') + "\n";
  if (length <= kSeparatorMarkerLength) {
    return {name, kSep + before + run + after + kSep, kFrom + std::string(150, 'a') + "\n" + run + b_text + "\n", 2};
  }
  return {name, kSep + before + run + after + kSep,
          kFrom + std::string(150, 'a') + "\n\n" + kFrom + "\n" + kFrom + "\n" + kFrom + b_text + "\n", 5};
}

// A first message whose text before the second separator line is offset
// bytes. The conversion's vectors start at the first message's first byte, so
// at 64, a multiple of 16 and 32, the separator line starts at a vector's first
// byte, and at 63 at one's last byte. A separator line is skipped a vector at a
// time from its fourth byte on, so one of 35 bytes at a vector's start ends at
// a vector's last byte, and one of 36 at the next vector's first; one of 24 bytes
// at 72 ends at the last byte of the 32-byte vector its marker is in.
Case vector_edge_case(const std::string& name, std::size_t offset, std::size_t separator_length) {
  const std::string line = std::string(offset - 2, 'v') + "\r\n";
  const std::string tail = std::string(300, 'w') + "\r\n";
  return {name, kSep + line + marker_line(separator_length) + tail + kSep,
          kFrom + std::string(offset - 2, 'v') + "\n\n" + kFrom + std::string(300, 'w') + "\n\n", 3};
}

// A first message whose first line ends just before byte offset of its text,
// then tail from there, a line of 'w's and a separator line. Vectors start at
// the message's first byte, so past byte 128 the tail is beyond the first two
// vectors of every path, where the rounds scan a record's text in the plain
// rounds, and at 128 it starts at a vector's first byte.
Case text_case(std::string name, std::size_t offset, const std::string& tail, const std::string& tail_output,
               std::size_t dots) {
  const std::string line = std::string(offset - 2, 'p');
  const std::string last = std::string(100, 'w');
  return {std::move(name), kSep + line + "\r\n" + tail + last + "\r\n" + kSep,
          kFrom + line + "\n" + tail_output + last + "\n\n", dots};
}

}  // namespace

const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    std::vector<Case> rows = {
        {"TwoMessages", kSep + "L1\r\nL2\r\n" + kSep + "L3\r\n" + kSep, kFrom + "L1\nL2\n\n" + kFrom + "L3\n\n", 3},
        {"AdjacentSeparators", kSep + kSep, kFrom + "\n", 2},
        {"OneSeparatorOnly", kSep, "", 1},
        {"TrailingMessage", kSep + "a\r\nb", kFrom + "a\nb\n", 1},
        {"TrailingLoneCr", kSep + "a\r", kFrom + "a\r\n", 1},
        {"LineEnds", kSep + "lf\ncrlf\r\ncrcrlf\r\r\nmid\rcr\n" + kSep, kFrom + "lf\ncrlf\ncrcrlf\r\nmid\rcr\n\n", 2},
        // The CR is byte 509 of the line and its LF byte 510: two chunks, one line end.
        {"CrLfSplitByTheChunkLimit", kSep + std::string(508, 'x') + "\r\n" + kSep,
         kFrom + std::string(508, 'x') + "\n\n", 2},
        {"SeparatorBytesInsideALongLine", kSep + std::string(509, 'y') + "-\xFE\xFE tail\n" + kSep,
         kFrom + std::string(509, 'y') + "-\xFE\xFE tail\n\n", 2},
        // The marker at the first byte of the scan's second vector (of 32 or 16
        // bytes), inside a line: text, however it lines up with the vectors.
        {"SeparatorBytesAtAVectorsFirstByte",
         kSep + std::string(32, 'v') + "-\xFE\xFE" + std::string(64, 't') + "\r\n" + kSep,
         kFrom + std::string(32, 'v') + "-\xFE\xFE" + std::string(64, 't') + "\n\n", 2},
        {"LongSeparatorLine", "-\xFE\xFE" + std::string(700, 's') + "\r\nbody\r\n" + kSep, kFrom + "body\n\n", 2},
        {"NulPassesThrough", kSep + std::string("a\0b\r\n", 5) + kSep, kFrom + std::string("a\0b\n", 4) + "\n", 2},
        {"FromLineIsNotQuoted", kSep + "From me\r\n" + kSep, kFrom + "From me\n\n", 2},
        {"NulBesideCrLf", kSep + std::string("a\0\r\n\0\r\n\r\0\n\0\r\n", 13) + kSep,
         kFrom + std::string("a\0\n\0\n\r\0\n\0\n", 10) + "\n", 2},
        // Where the first 128 KiB read block ends.
        at_offset("CrLfSplitAcrossReadBlocks", kInputBlockSize - 2, "x\r\ny\r\n" + kSep, "x\ny\n", "\n", 2),
        at_offset("CrEndsReadBlockWithoutLf", kInputBlockSize - 1, "\rz\r\n" + kSep, "\rz\n", "\n", 2),
        at_offset("SeparatorStraddlesReadBlocks", kInputBlockSize - 2, "-\xFE\xFE tag\r\nafter\r\n", "",
                  "\n" + kFrom + "after\n\n", 2),
        at_offset("SeparatorAfterReadBlockEnd", kInputBlockSize - 1, "\n-\xFE\xFE\r\nafter", "\n",
                  "\n" + kFrom + "after\n", 2),
        at_offset("SeparatorPrefixAtBlockEndIsText", kInputBlockSize - 2, "-\xFEx\r\n" + kSep, "-\xFEx\n", "\n", 2),
        {"LineLongerThanABlock", kSep + std::string(3 * kInputBlockSize / 2, 'L') + "\r\n" + kSep,
         kFrom + std::string(3 * kInputBlockSize / 2, 'L') + "\n\n", 2},
        {"SeparatorLineLongerThanABlock", kSep + "-\xFE\xFE" + std::string(kInputBlockSize + 5, 's') + "\r\nafter\r\n",
         kFrom + "\n" + kFrom + "after\n\n", 2},
        // Records around the size of kTestOutputBuffer.
        record_case("RecordFillsTheOutputBuffer", kTestLength),
        record_case("RecordOneByteOverTheOutputBuffer", kTestLength + 1),
        record_case("RecordOneByteUnderTheOutputBuffer", kTestLength - 1),
        trailing_case("TrailingRecordFillsTheOutputBuffer", kTestLength),
        trailing_case("TrailingRecordOneByteOverTheOutputBuffer", kTestLength + 1),
        trailing_case("TrailingRecordOneByteUnderTheOutputBuffer", kTestLength - 1),
        // The one look-ahead: whether the text after the last separator line is empty.
        {"TrailingOneByte", kSep + "z", kFrom + "z\n", 1},
        {"LastSeparatorWithoutLineEnd", kSep + "a\r\n-\xFE\xFE", kFrom + "a\n\n", 2},
        // Larger than the output buffer and the read block together.
        {"MessageLargerThanAnyBuffer",
         kSep + std::string(kOutputBufferSize + kInputBlockSize, 'B') + "\r\n" + kSep + "c",
         kFrom + std::string(kOutputBufferSize + kInputBlockSize, 'B') + "\n\n" + kFrom + "c\n", 2},
        {"ShorterMessageAfterLongerOne",
         kSep + std::string(3000, 'L') + "\r\n" + kSep + "short\r\n" + kSep + std::string(2000, 'M') + "\r\n" + kSep,
         kFrom + std::string(3000, 'L') + "\n\n" + kFrom + "short\n\n" + kFrom + std::string(2000, 'M') + "\n\n", 4},
        // Where the vectors of the scan start and end.
        vector_edge_case("SeparatorAtAVectorsFirstByte", 64, 5),
        vector_edge_case("SeparatorAtAVectorsLastByte", 63, 5),
        vector_edge_case("SeparatorLineEndsAtAVectorsLastByte", 64, 35),
        vector_edge_case("SeparatorLineEndsAtAVectorsFirstByte", 64, 36),
        vector_edge_case("SeparatorLineEndsAtTheLastByteOfItsMarkersVector", 72, 24),
        // Inside a record's text, past a call's first vectors.
        text_case("SeparatorInTextAtAVectorsFirstByte", 128, kSep, "\n" + kFrom, 3),
        text_case("SeparatorInTextAtAVectorsLastByte", 127, kSep, "\n" + kFrom, 3),
        text_case("SeparatorMarkerInTextAcrossTwoVectors", 126, kSep, "\n" + kFrom, 3),
        text_case("SeparatorLineInTextEndsInTheNextVector", 120, "-\xFE\xFE" + std::string(20, 's') + "\r\n",
                  "\n" + kFrom, 3),
        text_case("LongSeparatorLineInText", 128, "-\xFE\xFE" + std::string(100, 's') + "\r\n", "\n" + kFrom, 3),
        text_case("AdjacentSeparatorsInText", 128, kSep + kSep, "\n" + kFrom + "\n" + kFrom, 4),
        text_case("DashLinesInTextAreNoSeparators", 127, "-x\r\n-\xFE\r\n-\xFEx\r\n--\r\n-", "-x\n-\xFE\n-\xFEx\n--\n-",
                  2),
        // The CR of the first line is the last byte of a vector, its LF the next one's first.
        text_case("CrInTextAtAVectorsLastByteBeforeItsLf", 129, "", "", 2),
        // Separator lines against the end of the first read block.
        at_offset("SeparatorAtReadBlocksLastByte", kInputBlockSize - 1, kSep + "after\r\n", "",
                  "\n" + kFrom + "after\n\n", 2),
        at_offset("SeparatorLineEndsAtReadBlocksEnd", kInputBlockSize - kSep.size(), kSep + "after\r\n", "",
                  "\n" + kFrom + "after\n\n", 2),
        at_offset("SeparatorLineCrossesReadBlocks", kInputBlockSize - 10,
                  "-\xFE\xFE" + std::string(20, 's') + "\r\nafter", "", "\n" + kFrom + "after\n", 2),
        at_offset("AdjacentSeparatorsAcrossReadBlocks", kInputBlockSize - 3, kSep + kSep + "after\r\n" + kSep, "",
                  "\n" + kFrom + "\n" + kFrom + "after\n\n", 4),
    };
    // Text that starts mid-line where a 64-byte block of the scan may begin
    // (byte 37), and a separator line just after the last such block ends
    // (byte 165 of 200): a scan that took the line start at byte 165 from
    // the block's start instead of its last byte would copy the separator
    // line into the first message.
    rows.push_back({"SeparatorLineRightAfterMidLineBlocks",
                    kSep + std::string(20, 'a') + "\r\n" + std::string(136, 'b') + "\r\n" + "-\xFE\xFE x\r\n" +
                        "after" + std::string(21, 'c') + "\r\n",
                    kFrom + std::string(20, 'a') + "\n" + std::string(136, 'b') + "\n\n" + kFrom + "after" +
                        std::string(21, 'c') + "\n\n",
                    2});
    // The next record, and a record with no lines, starting at and around the
    // end of a kTestOutputBuffer buffer: a From line and an empty line are 46 bytes.
    for (const std::size_t left : {1, 2, 45, 46, 47}) {
      rows.push_back(buffer_end_case("NextRecord", left, false));
      rows.push_back(buffer_end_case("EmptyRecord", left, true));
    }
    for (std::size_t length = 1; length <= 70; ++length) rows.push_back(separator_run_case(length));
    return rows;
  }();
  return table;
}

const std::vector<Setting>& table_settings() {
  static const std::vector<Setting> settings = [] {
    std::vector<Setting> all;
    for (const std::size_t output_buffer : {kOutputBufferSize, std::size_t{64}, std::size_t{1}, kTestOutputBuffer}) {
      for (const std::size_t block : {kInputBlockSize, std::size_t{5}}) all.push_back({output_buffer, block});
    }
    return all;
  }();
  return settings;
}

bool rounds_fit(const Setting& setting, std::size_t width) {
  return setting.block >= 2 * width && setting.output_buffer >= kFromLineLength + 2 * width;
}

namespace {

constexpr std::size_t kGuardLength = 64;
constexpr unsigned char kGuardByte = 0xA5;

}  // namespace

Converted convert_bytes(const std::string& source, const Setting& setting) {
  const FileHandle in = file_with(source);
  const FileHandle out = file_with("");
  const FileHandle dot_file = file_with("");
  // Guard bytes past the output buffer: the scan writes into the buffer in
  // place, and must stop at its end.
  std::vector<unsigned char> out_buffer(setting.output_buffer + kGuardLength, kGuardByte);
  OwnedInput input(in.get(), setting.block);
  BufferedWriter writer(out.get(), out_buffer.data(), setting.output_buffer);
  Converted converted{};
  {
    Console console(dot_file.get());
    converted.failure = convert_whole(input, writer, console);
    EXPECT_TRUE(console.message(""));
  }
  EXPECT_EQ(std::vector<unsigned char>(out_buffer.begin() + static_cast<std::ptrdiff_t>(setting.output_buffer),
                                       out_buffer.end()),
            std::vector<unsigned char>(kGuardLength, kGuardByte))
      << "something was written past the output buffer";
  converted.output = read_all(out);
  converted.dots = read_all(dot_file);
  return converted;
}

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return testing::AssertionFailure() << "output of " << actual.size() << " bytes, expected " << expected.size()
                                     << "; they differ from byte " << at << ". From byte " << from
                                     << ":\n  actual:   " << testing::PrintToString(actual.substr(from, 80))
                                     << "\n  expected: " << testing::PrintToString(expected.substr(from, 80));
}
