// The conversion table: mailboxes and the exact records and dots they must
// give, for the tests that run it on every scan path and read-block and
// output-buffer setting, and a conversion of given bytes under such a setting.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/failure.h"

struct Case {
  std::string name;
  std::string source;
  std::string output;
  std::size_t dots;
};

const std::vector<Case>& cases();

// An output buffer and a read block.
struct Setting {
  std::size_t output_buffer;
  std::size_t block;
};

// The table's settings: the program's buffers; an output buffer that no record
// fits in, and one of a single byte, so that the scan always writes through its
// own small buffer; one that some records fit in, or fill exactly, and others
// not; each with the program's read block and one of five bytes, so that CR LF
// pairs and separators are split across reads everywhere.
const std::vector<Setting>& table_settings();

// True when the vector rounds of width bytes may run under setting: a call
// needs two vectors of input and room for a From line and two vectors.
bool rounds_fit(const Setting& setting, std::size_t width);

// What a conversion gave: its result, the output file's bytes, the dots shown.
struct Converted {
  ConversionFailure failure;
  std::string output;
  std::string dots;
};

// Converts source with write_records as it stands, under setting, from files
// with no name; checks that nothing was written past the output buffer.
Converted convert_bytes(const std::string& source, const Setting& setting);

// Compares output bytes; a difference is shown from a little before the first
// differing byte, not as both strings whole, which may be hundreds of KB.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);
