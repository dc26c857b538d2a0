// Buffered, checked writes to a file descriptor, with disk room reserved ahead of
// them where that is asked for. The caller lends the buffer, so that each file gets
// a size chosen for it and nothing is allocated.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>

// Writes all of data to fd, through short writes, interruptions and a full
// non-blocking descriptor; false on the first failed write.
[[nodiscard]] bool write_all(int fd, const unsigned char* data, std::size_t length);

// 64 MiB: the program's step for the disk room reserved ahead of the writes.
// Large enough that the file system places the file in few, long pieces; small
// enough that a run killed part way leaves little room allocated beyond its end.
inline constexpr off_t kReserveStep = off_t{64} * 1024 * 1024;

// True when reserving room ahead of the writes to the regular file fd pays.
// "bench/run build/quormig --vs NO_RESERVE --shapes small,mixed,memory --pairs 7",
// against the same build without the reservation: on ext4 it takes 15 to 22 %
// off a run (0.85 small, 0.78 mixed, 0.82 for one 1 GiB message); on tmpfs
// (--dir /dev/shm), which has no blocks to place, it adds 11 % (1.11, 1.11).
[[nodiscard]] bool reserve_pays(int fd);

// Every write the file sees starts at a multiple of the buffer's size, unless
// flush() was called before the buffer was full: file systems handle such writes
// at less cost than ones that start part way into a page. Against a build whose
// conversion flushes whenever the buffer is nearly full, "bench/run build/quormig
// --vs UNALIGNED --shapes small,mixed,large --pairs 7" gave 0.91, 0.89, 0.89.
class BufferedWriter {
 public:
  BufferedWriter(int fd, unsigned char* buffer, std::size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}

  // Appends bytes; returns false once any write to the file has failed.
  bool write(const void* data, std::size_t length) {
    if (length <= capacity_ - used_) {
      std::memcpy(buffer_ + used_, data, length);
      used_ += length;
      return !failed_;
    }
    return write_slow(data, length);
  }

  // Hands everything buffered to the kernel.
  bool flush();

  [[nodiscard]] bool failed() const { return failed_; }
  // Bytes that fit before the buffer is written out.
  [[nodiscard]] std::size_t room() const { return capacity_ - used_; }
  // A caller may also write into the room in place, at tail(), and then add the
  // first length bytes it wrote to what is buffered: length is at most room().
  [[nodiscard]] unsigned char* tail() const { return buffer_ + used_; }
  void commit(std::size_t length) { used_ += length; }

  // For an empty regular file where reserve_pays(): sets how far the writes
  // from here on reserve disk room ahead of themselves, step bytes at a time,
  // for the first limit bytes (step > 0). Reserving does not change the file's
  // size, and a file system that cannot reserve, or a disk without the room, is
  // simply written without it.
  void set_reserve_limit(off_t limit, off_t step) {
    reserve_limit_ = limit;
    reserve_step_ = step;
  }
  // Gives back the room reserved beyond what was written; true if there was
  // none, or it was given back.
  [[nodiscard]] bool release_unused_room();

 private:
  bool write_slow(const void* data, std::size_t length);
  bool write_out(const unsigned char* data, std::size_t length);
  void reserve_for(std::size_t length);

  int fd_;
  unsigned char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
  off_t written_ = 0;        // bytes handed to the file
  off_t reserved_ = 0;       // the file's first bytes that have room reserved
  off_t reserve_limit_ = 0;  // how far room is reserved, at most
  off_t reserve_step_ = 1;   // how much is reserved at a time
};
