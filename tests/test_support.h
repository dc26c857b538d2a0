// Test support: an anonymous file with given bytes and what a file holds, a
// SourceFeed with a block of its own, the conversion from the first separator
// line to the end, and a ConversionFailure shown in GoogleTest's messages as the
// line it prints.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "convert/conversion.h"
#include "convert/failure.h"
#include "frontend/failure.h"
#include "frontend/failure_lines.h"
#include "io/file_handle.h"
#include "io/source_feed.h"

// An anonymous file holding the given bytes, positioned at its start: a test's
// source or output needs no directory and leaves nothing behind.
inline FileHandle file_with(const std::string& bytes) {
  FileHandle file(::memfd_create("quormig-test", MFD_CLOEXEC));
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  return file;
}

// All that file holds, read from its start.
inline std::string read_all(const FileHandle& file) {
  std::string bytes;
  char block[65536];
  ssize_t got = 0;
  for (off_t at = 0; (got = ::pread(file.get(), block, sizeof block, at)) > 0; at += got) {
    bytes.append(block, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The block is a base, so that it exists before the SourceFeed that borrows it.
// Its size is the program's unless a test asks for another.
class OwnedInput : private std::vector<unsigned char>, public SourceFeed {
 public:
  explicit OwnedInput(int fd, std::size_t block_size = kInputBlockSize)
      : std::vector<unsigned char>(block_size), SourceFeed(fd, data(), size()) {}
};

// The conversion as the program runs it, less the staging file that the front
// end takes between the two steps.
inline ConversionFailure convert_whole(SourceFeed& source, BufferedWriter& output, Console& console) {
  if (const auto failed = begin_mailbox(source, console); failed != ConversionFailure::none) return failed;
  return convert_mailbox(source, output, console);
}

// Found by GoogleTest through the argument's namespace, the global one.
// A failure shows as the line that the program prints for it, from its own table.
inline void PrintTo(ConversionFailure failure, std::ostream* os) {
  if (failure == ConversionFailure::none) {
    *os << "no failure";
    return;
  }
  const FailureLine line = line_for(failure_of(failure));
  if (line.text == nullptr) {
    *os << "a failed write to the console";
    return;
  }
  *os << "the failure \"" << line.text << (line.name == Named::nothing ? "" : "NAME") << (line.rest ? line.rest : "")
      << "\"";
}
