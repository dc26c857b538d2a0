// Test support: an InputFile with a block of its own, allocated to the size
// asked for, so that a test can also read through blocks smaller than the
// program's.
#pragma once

#include <cstddef>
#include <vector>

#include "convert/chunk_reader.h"

// The block is a base, so that it exists before the InputFile that borrows it.
class OwnedInput : private std::vector<unsigned char>, public InputFile {
 public:
  explicit OwnedInput(int fd, std::size_t block_size = kInputBlockSize)
      : std::vector<unsigned char>(block_size), InputFile(fd, data(), size()) {}
};
