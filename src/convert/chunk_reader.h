// Bounded line reads. A chunk is what one read_chunk call yields: at most 509 bytes,
// ending after the first line feed. Beneath it, the file is read in large blocks so
// that a chunk costs a memchr, not a system call, and the conversion takes the
// block's bytes in bulk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

// A chunk holds at most 509 bytes: the mailbox format reads its lines with a
// limit of 510 bytes that counts a terminating NUL. Where the chunks end does
// not change the output, since the conversion judges separators and line ends
// per line, not per chunk; what the limit bounds is the work before a chunk is
// handed on. read_chunk never needs more than 509 bytes in the block to yield
// one, so a long line from a pipe is passed on in pieces rather than waited for
// whole. Only the validity test reads chunks; the conversion takes the block's
// bytes in bulk (see unread()).
inline constexpr std::size_t kChunkReadLimit = 510;
inline constexpr std::size_t kMaxChunkLength = kChunkReadLimit - 1;

// 128 KiB: large enough that the read calls are lost in the cost of copying the
// bytes, small enough to stay in the L2 cache while they are scanned.
inline constexpr std::size_t kInputBlockSize = std::size_t{128} * 1024;

// A file opened for reading, with the block buffer beneath read_chunk. It owns
// neither the descriptor nor the block: the caller lends the block
// (kInputBlockSize in the program), so that nothing large sits on the stack and
// nothing is allocated. read_chunk needs a block of kMaxChunkLength bytes at
// least; the conversion's bulk reads, which leave at most two bytes unread
// before the next read, need three.
//
// A regular file must not shrink while it is read: its end found before the
// size it had at the first read, or a size below what was read by then, ends
// the input as a failed read, since the messages that were in it are not all
// there any more. One that grows is read to its new end.
class InputFile {
 public:
  InputFile(int fd, unsigned char* block, std::size_t block_size)
      : fd_(fd), block_(block), block_size_(block_size) {}

  // Reads the next chunk and points chunk at its bytes, which stay valid until
  // the next call. Returns the chunk's length: 0 at the end of the input or
  // after a read error. NUL bytes are ordinary bytes and are counted. The chunk
  // is not copied: the block always holds a whole one.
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

  // True once a read has failed, or the file was found cut short; either ended
  // the input.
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
  // read returns. False, with at_end() set, once the input has ended.
  bool read_more();

 private:
  void top_up();
  void note_size();
  [[nodiscard]] bool cut_short() const;

  int fd_;
  unsigned char* block_;
  std::size_t block_size_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  // For a regular file: where reading began, the size it had then, and how
  // much has been read since.
  bool sized_ = false;
  bool regular_ = false;
  off_t start_ = 0;
  off_t start_size_ = 0;
  off_t read_ = 0;
};
