// Test support: a SourceFeed with a block of its own, the conversion from the
// first separator line to the end, and a Failure shown in GoogleTest's messages
// as the line it prints.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "convert/conversion.h"
#include "convert/failure.h"
#include "frontend/failure_lines.h"
#include "io/source_feed.h"

// The block is a base, so that it exists before the SourceFeed that borrows it.
// Its size is the program's unless a test asks for another.
class OwnedInput : private std::vector<unsigned char>, public SourceFeed {
 public:
  explicit OwnedInput(int fd, std::size_t block_size = kInputBlockSize)
      : std::vector<unsigned char>(block_size), SourceFeed(fd, data(), size()) {}
};

// The conversion as the program runs it, less the staging file that the front
// end takes between the two steps.
inline Failure convert_whole(SourceFeed& source, BufferedWriter& output, Console& console) {
  if (Failure failed = begin_mailbox(source, console); failed != Failure::none) return failed;
  return convert_mailbox(source, output, console);
}

// Found by GoogleTest through the argument's namespace, the global one.
// A failure shows as the line it prints, from the program's own table.
inline void PrintTo(Failure failure, std::ostream* os) {
  if (failure == Failure::none) {
    *os << "no failure";
    return;
  }
  const FailureLine line = line_for(failure);
  if (line.text == nullptr) {
    *os << "a failed write to the console";
    return;
  }
  *os << "the failure \"" << line.text << (line.name == Named::nothing ? "" : "NAME") << (line.rest ? line.rest : "")
      << "\"";
}
