// Bounded line reads. A chunk is what one read_chunk call yields: at most 509 bytes,
// ending after the first line feed. Beneath it, the file is read in large blocks so
// that a chunk costs a memchr, not a system call; a regular file may instead be
// mapped a piece at a time, which saves the kernel's copy into the block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

#include "io/file_map.h"

// A chunk holds at most 509 bytes: the mailbox format reads its lines with a
// limit of 510 bytes that counts a terminating NUL. Where the chunks end does
// not change the output, since the conversion judges separators and line ends
// per line, not per chunk; what the limit bounds is the work before a chunk is
// handed on. read_chunk never needs more than 509 bytes in the block to yield
// one, so a long line from a pipe is passed on in pieces rather than waited for
// whole. The conversion itself takes the block's bytes in bulk (see unread()).
inline constexpr std::size_t kChunkReadLimit = 510;
inline constexpr std::size_t kMaxChunkLength = kChunkReadLimit - 1;

// 128 KiB: large enough that the read calls are lost in the cost of copying the
// bytes, small enough to stay in the L2 cache while the chunks are taken from it.
inline constexpr std::size_t kInputBlockSize = std::size_t{128} * 1024;

// 2 MiB: the piece of a regular source that is mapped at a time. Large enough
// that mapping it costs little beside reading its bytes; small enough that the
// resident size of a run on a mailbox of small messages stays within a few MiB.
inline constexpr std::size_t kSourceMapPiece = std::size_t{2} * 1024 * 1024;

// A file opened for reading, with the block buffer beneath read_chunk. It owns
// neither the descriptor nor the block: the caller lends a block of at least
// kMaxChunkLength bytes (kInputBlockSize in the program), so that nothing large
// sits on the stack and nothing is allocated.
//
// Given a map piece (a multiple of the page size, two pages at least), a
// regular file is mapped a piece at a time instead, up to the size it had when
// the first piece was mapped; past that, or where the file cannot be mapped,
// it is read into the block, so that what was added meanwhile is read too.
// Either way, the same bytes come in the same order.
class InputFile {
 public:
  InputFile(int fd, unsigned char* block, std::size_t block_size, std::size_t map_piece = 0)
      : fd_(fd), block_(block), lent_block_(block), block_size_(block_size), map_piece_(map_piece) {}

  // Reads the next chunk and points chunk at its bytes, which stay valid until
  // the next call. Returns the chunk's length: 0 at the end of the input or
  // after a read error. NUL bytes are ordinary bytes and are counted. The chunk
  // is not copied: the block always holds a whole one. Inline, since it runs
  // once a line.
  std::size_t read_chunk(const unsigned char*& chunk) {
    if (end_ - pos_ < kMaxChunkLength) top_up();
    chunk = block_ + pos_;
    std::size_t length = end_ - pos_;
    if (length > kMaxChunkLength) length = kMaxChunkLength;
    if (const void* lf = std::memchr(chunk, '\n', length); lf != nullptr) {
      length = static_cast<const unsigned char*>(lf) - chunk + 1;
    }
    pos_ += length;
    return length;
  }

  // True once a read has failed, or the mapped file was cut short beneath its
  // map; either ended the input.
  [[nodiscard]] bool failed() const { return failed_; }

  // The conversion takes the block's bytes in bulk rather than by chunks: the
  // bytes read and not yet taken, and the taking of them.
  [[nodiscard]] const unsigned char* unread() const { return block_ + pos_; }
  [[nodiscard]] std::size_t unread_length() const { return end_ - pos_; }
  void take(std::size_t length) { pos_ += length; }
  // True once the input has ended: nothing more will be read.
  [[nodiscard]] bool at_end() const { return at_end_; }
  // Moves the unread bytes, a few at most, to the front of the block and reads
  // once into the rest, so that a pipe is never waited on for more than one
  // read returns; or maps the next piece, from the page that holds the first
  // unread byte. False, with at_end() set, once the input has ended.
  bool read_more();

 private:
  void top_up();
  bool map_more();
  bool start_mapping();
  bool stop_mapping();

  int fd_;
  // The bytes read_chunk and unread() see: the lent block, or the mapped piece.
  const unsigned char* block_;
  unsigned char* lent_block_;
  std::size_t block_size_;
  std::size_t map_piece_;
  enum class Feed { unknown, mapped, read } feed_ = Feed::unknown;
  FileMap map_;
  off_t map_offset_ = 0;  // the file offset of the mapped piece
  off_t map_limit_ = 0;   // the file's size when mapping began
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};
