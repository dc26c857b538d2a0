// Buffered, checked writes to a file descriptor. The caller lends the buffer, so
// that each file gets a size chosen for it and nothing is allocated.
#pragma once

#include <cstddef>
#include <cstring>

// Writes all of data to fd, through short writes, interruptions and a full
// non-blocking descriptor; false on the first failed write.
[[nodiscard]] bool write_all(int fd, const unsigned char* data, std::size_t length);

// Every write the file sees starts at a multiple of the buffer's size, unless
// flush() was called before the buffer was full: file systems handle such writes
// at less cost than ones that start part way into a page.
class BufferedWriter {
 public:
  BufferedWriter(int fd, unsigned char* buffer, std::size_t capacity)
      : fd_(fd), buffer_(buffer), capacity_(capacity) {}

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
  [[nodiscard]] int fd() const { return fd_; }

 private:
  bool write_slow(const void* data, std::size_t length);
  bool write_out(const unsigned char* data, std::size_t length);

  int fd_;
  unsigned char* buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool failed_ = false;
};
