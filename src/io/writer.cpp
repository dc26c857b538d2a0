#include "io/writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits until fd can take more bytes. A descriptor may come with O_NONBLOCK set
// (a pipe or terminal that another program left so): a full one is then waited
// for here, as a blocking write would wait, instead of failing the run.
bool wait_until_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool write_all(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_writable(fd)) return false;
      continue;
    }
    if (put <= 0) return false;
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

// Once a write has failed, nothing more is attempted: the output is already
// incomplete and will be removed.
bool BufferedWriter::write_out(const unsigned char* data, std::size_t length) {
  if (!failed_ && !write_all(fd_, data, length)) failed_ = true;
  return !failed_;
}

bool BufferedWriter::flush() {
  const std::size_t pending = used_;
  used_ = 0;
  return write_out(buffer_, pending);
}

bool BufferedWriter::write_slow(const void* data, std::size_t length) {
  // The buffer is filled up and written whole; what is left goes out directly
  // in whole multiples of the buffer's size, since those gain nothing from a
  // copy, and the rest waits in the buffer.
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t fill = capacity_ - used_;
  std::memcpy(buffer_ + used_, bytes, fill);
  used_ = capacity_;
  if (!flush()) return false;
  bytes += fill;
  length -= fill;
  const std::size_t direct = length - length % capacity_;
  if (direct > 0 && !write_out(bytes, direct)) return false;
  std::memcpy(buffer_, bytes + direct, length - direct);
  used_ = length - direct;
  return true;
}
