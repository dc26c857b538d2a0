#include "convert/chunk_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Moves the unread tail to the front of the block and reads until a whole chunk
// is there, 509 bytes or a line feed, or the input ends; so no chunk ever
// straddles two reads. Stopping at a line feed keeps a pipe from waiting for
// bytes that a complete line does not need.
void InputFile::top_up() {
  while (end_ - pos_ < kMaxChunkLength && std::memchr(block_ + pos_, '\n', end_ - pos_) == nullptr) {
    if (!read_more()) return;
  }
}

bool InputFile::read_more() {
  if (at_end_) return false;
  if (feed_ != Feed::read && map_more()) return true;
  // The mapped file was cut short, or reading could not go on where the
  // mapped bytes end.
  if (failed_) {
    at_end_ = true;
    return false;
  }
  std::memmove(lent_block_, block_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, lent_block_ + end_, block_size_ - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the input like the end of the file does; failed()
    // tells the two apart.
    failed_ = got < 0;
    at_end_ = true;
    return false;
  }
}

// Sets up the mapping of a regular file, from where its descriptor stands,
// before anything is read. False, with reading to go on, for anything else.
bool InputFile::start_mapping() {
  feed_ = Feed::read;
  struct stat st {};
  if (map_piece_ == 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || at >= st.st_size) return false;
  feed_ = Feed::mapped;
  map_limit_ = st.st_size;
  map_offset_ = at;
  return true;
}

// Maps the next piece. A failure to map ends the mapping, not the input: the
// unread bytes go back into the block, and the file is read from where the
// mapped bytes end.
bool InputFile::map_more() {
  if (feed_ == Feed::unknown && !start_mapping()) return false;
  if (map_.cut()) {
    failed_ = true;
    return false;
  }
  const off_t unread_at = map_offset_ + static_cast<off_t>(pos_);
  const off_t mapped_to = map_offset_ + static_cast<off_t>(end_);
  if (mapped_to >= map_limit_) return stop_mapping();
  const off_t base = unread_at - unread_at % static_cast<off_t>(page_size());
  const auto length = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(map_piece_), map_limit_ - base));
  // A piece of two pages or more always reaches past the unread bytes.
  if (base + static_cast<off_t>(length) <= mapped_to || !map_.map(fd_, base, length)) return stop_mapping();
  block_ = map_.data();
  pos_ = static_cast<std::size_t>(unread_at - base);
  end_ = length;
  map_offset_ = base;
  return true;
}

// Goes on with reads from where the mapped bytes end; false, as reading has
// not yet read anything.
bool InputFile::stop_mapping() {
  feed_ = Feed::read;
  const std::size_t left = end_ - pos_;
  std::memmove(lent_block_, block_ + pos_, left);
  const off_t mapped_to = map_offset_ + static_cast<off_t>(end_);
  map_.unmap();
  block_ = lent_block_;
  pos_ = 0;
  end_ = left;
  if (::lseek(fd_, mapped_to, SEEK_SET) != mapped_to) failed_ = true;
  return false;
}
