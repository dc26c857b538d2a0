// Test support: an SourceFeed with a block of its own, and a readable name for a
// Failure in GoogleTest's messages.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "convert/failure.h"
#include "convert/source_feed.h"

// The block is a base, so that it exists before the SourceFeed that borrows it.
// Its size is the program's unless a test asks for another.
class OwnedInput : private std::vector<unsigned char>, public SourceFeed {
 public:
  explicit OwnedInput(int fd, std::size_t block_size = kInputBlockSize)
      : std::vector<unsigned char>(block_size), SourceFeed(fd, data(), size()) {}
};

inline const char* failure_name(Failure failure) {
  switch (failure) {
    case Failure::none: return "none";
    case Failure::usage: return "usage";
    case Failure::source_missing: return "source_missing";
    case Failure::source_invalid: return "source_invalid";
    case Failure::source_is_staging: return "source_is_staging";
    case Failure::output_name_too_long: return "output_name_too_long";
    case Failure::output_cannot_open: return "output_cannot_open";
    case Failure::output_is_source: return "output_is_source";
    case Failure::output_is_staging: return "output_is_staging";
    case Failure::output_is_stdout: return "output_is_stdout";
    case Failure::source_read: return "source_read";
    case Failure::staging_create: return "staging_create";
    case Failure::output_write: return "output_write";
    case Failure::console_write: return "console_write";
  }
  return "(not a Failure)";
}

// Found by GoogleTest through the argument's namespace, the global one.
inline void PrintTo(Failure failure, std::ostream* os) { *os << "Failure::" << failure_name(failure); }
