// The oracle: the conversion as its rules say it, a line at a time, the obvious
// way, with none of the converter's code, for the conversion table, the
// differential test and the fuzzer to compare every scan path with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Expected {
  bool valid = false;  // the source starts with a separator line; else it is refused, nothing written
  std::string mbox;
  std::size_t dots = 0;
};

// What a source converts to. It must start with a separator line. Every later
// separator line closes the message before it, and whatever follows the last one
// is a message if it is not empty; a record is the From line, the message with
// each CR LF turned into LF, and an empty line. One dot per separator line.
Expected oracle(std::string_view source);
