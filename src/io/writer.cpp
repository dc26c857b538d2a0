#include "io/writer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/interrupted.h"

namespace {

// Waits until fd can take more bytes. A descriptor may come with O_NONBLOCK set
// (a pipe or terminal that another program left so): a full one is then waited
// for here, as a blocking write would wait, instead of failing the run.
bool wait_until_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return retry_interrupted([&entry] { return ::poll(&entry, 1, -1); }) > 0;
}

}  // namespace

bool write_all(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = retry_interrupted([=] { return ::write(fd, data, length); });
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

// Reserves the steps that the next length bytes reach into. ext4 then places
// the file in long pieces up front instead of block by block while it is
// written. A file system or device that refuses goes on without it; so does a
// disk without the room, which gets back at once any part that was reserved:
// the file may yet fit.
void BufferedWriter::reserve_for(std::size_t length) {
  const off_t reach = std::min(written_ + static_cast<off_t>(length), reserve_limit_);
  if (reach <= reserved_) return;
  const off_t steps = (reach - reserved_ + reserve_step_ - 1) / reserve_step_;
  const off_t want = std::min(steps * reserve_step_, reserve_limit_ - reserved_);
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_, want) == 0) {
    reserved_ += want;
    return;
  }
  reserve_limit_ = 0;
  // The file ends at written_; whether giving the room back works changes
  // nothing about the run.
  if (errno == ENOSPC && ::ftruncate(fd_, written_) == 0) reserved_ = written_;
}

// Once a write has failed, nothing more is attempted: the output is already
// incomplete and will be removed.
bool BufferedWriter::write_out(const unsigned char* data, std::size_t length) {
  if (failed_) return false;
  if (written_ + static_cast<off_t>(length) > reserved_ && reserved_ < reserve_limit_) reserve_for(length);
  if (!write_all(fd_, data, length)) {
    failed_ = true;
    return false;
  }
  written_ += static_cast<off_t>(length);
  return true;
}

bool reserve_pays(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC;
}

bool BufferedWriter::release_unused_room() {
  if (reserved_ <= written_) return true;
  reserved_ = written_;
  return ::ftruncate(fd_, written_) == 0;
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
