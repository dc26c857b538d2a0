// The source feed: the source read in large blocks, so that the conversion takes
// its bytes in bulk and a byte costs a copy, not a system call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

// 128 KiB: large enough that the read calls are lost in the cost of copying the
// bytes, small enough to stay in the L2 cache while they are scanned. "bench/run
// build/quormig --vs OTHER_SIZE --shapes small,mixed,large --pairs 7" gave 0.97,
// 0.96, 0.98 against 64 KiB, and 1.01, 1.00, 1.00 against 512 KiB.
inline constexpr std::size_t kInputBlockSize = std::size_t{128} * 1024;

// What a regular source is compared by, as it stood at its first read and as it
// stands at its end: its size, and its modification and change times to the
// nanosecond, where a file system that stamps them finely tells two changes in
// one second apart.
struct SourceStamp {
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

SourceStamp stamp_of(const struct stat& st);
bool same_stamp(const SourceStamp& a, const SourceStamp& b);

// A file opened for reading, with the block it is read into. It owns neither
// the descriptor nor the block: the caller lends the block (kInputBlockSize in
// the program), so that nothing large sits on the stack and nothing is
// allocated. The bounded read (read_chunk) needs a block of kMaxChunkLength
// bytes at least; the conversion, which leaves at most two bytes unread before
// the next read, needs three.
//
// A regular file is converted as it stood when its reading began: at its end,
// its size, modification time and change time must still be those of the
// first read, and what was read must be that size, else the input ends as a
// failed read. A file cut short has lost messages, and one rewritten or grown
// meanwhile is not the file that the conversion began on: it is to be
// converted again once it is quiet. A size of 0 at the first read is taken
// for an unknown size, as the files in /proc report it whatever they hold;
// their times count. Unseen, where the size stays: a write through a shared
// mapping into a page that is already dirty, which moves neither time, and a
// change that the file system stamps with the same times as the one before.
class SourceFeed {
 public:
  SourceFeed(int fd, unsigned char* block, std::size_t block_size) : fd_(fd), block_(block), block_size_(block_size) {}

  // The bytes read and not yet taken, and the taking of them.
  [[nodiscard]] const unsigned char* unread() const { return block_ + pos_; }
  [[nodiscard]] std::size_t unread_length() const { return end_ - pos_; }
  void take(std::size_t length) { pos_ += length; }

  // Moves the unread bytes to the front of the block and reads once into the
  // rest, so that a pipe is never waited on for more than one read returns.
  // False, with at_end() set, once the input has ended.
  bool read_more();
  // True once the input has ended: nothing more will be read.
  [[nodiscard]] bool at_end() const { return at_end_; }
  // True once a read has failed, or the file was found changed at its end;
  // either ended the input.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  void note_start();
  [[nodiscard]] bool changed() const;

  int fd_;
  unsigned char* block_;
  std::size_t block_size_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  // For a regular file: where reading began, the size, modification time and
  // change time it had then, and how much has been read since.
  bool noted_start_ = false;
  bool regular_ = false;
  off_t start_ = 0;
  SourceStamp start_stamp_{};
  off_t read_ = 0;
};
