// Bounded line reads. A chunk is what one read_chunk call yields: at most 509 bytes,
// ending after the first line feed. Beneath it, the file is read in large blocks so
// that a chunk costs a memchr and a memcpy, not a system call.
#pragma once

#include <cstddef>

// Each chunk is read into a line buffer of this size, of which it uses at most
// kChunkReadLimit bytes: the chunk and its terminating NUL.
inline constexpr std::size_t kLineBufferSize = 1024;
inline constexpr std::size_t kChunkReadLimit = 510;
inline constexpr std::size_t kMaxChunkLength = kChunkReadLimit - 1;

// 128 KiB: large enough that the read calls are lost in the cost of copying the
// bytes, small enough to stay in the L2 cache while the chunks are taken from it.
inline constexpr std::size_t kInputBlockSize = 128 * 1024;

// A file opened for reading, with the block buffer beneath read_chunk. It does not
// own the descriptor.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}

  // True once a read has failed; the failed read ended the input.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  friend std::size_t read_chunk(InputFile& in, unsigned char* line);
  bool refill();

  int fd_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  unsigned char block_[kInputBlockSize];
};

// Reads the next chunk into line, which holds kLineBufferSize bytes, and stores a
// NUL after it. Returns the chunk's length: 0 at the end of the input or after a
// read error. NUL bytes inside the chunk are ordinary bytes and are counted.
std::size_t read_chunk(InputFile& in, unsigned char* line);
