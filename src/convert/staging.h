// The staging file "mboxtmp.~~~" in the working directory holds the message being
// collected until the separator line that ends it. A memory window stands in front
// of it: a message that fits in the window never touches the disk. Of one that
// outgrows it, the window keeps the head, and the rest spills into the file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "convert/failure.h"
#include "io/file_handle.h"
#include "io/file_identity.h"
#include "io/writer.h"

inline constexpr char kStagingName[] = "mboxtmp.~~~";

// 32 MiB: mail systems commonly refuse messages over about 25 MB, so nearly every
// real message fits and never touches the disk, while memory stays fixed. The
// window is in static storage, and a page of it is only paged in once a message
// reaches it: a mailbox of small messages uses its first few pages. When a
// message spills, the window's last 32nd (1 MiB) serves as the file's write and
// read-back buffer, and the rest of it keeps the message's head: only what lies
// beyond that passes through the disk.
inline constexpr std::size_t kStagingWindowSize = std::size_t{32} * 1024 * 1024;

// True when the file st describes is the staging file of the working directory,
// by whatever name or link it was reached.
bool is_staging_file(const struct stat& st);

class StagingFile {
 public:
  // The caller lends the window: kStagingWindowSize bytes in the program, a few
  // bytes in tests that want every message to spill.
  StagingFile(unsigned char* window, std::size_t window_size)
      : window_(window), window_size_(window_size), head_(window_size - spill_buffer_size(window_size)) {}

  // The source and the output of the run, which open() refuses to take for
  // the staging file, since writing it would destroy them.
  void keep_apart_from(const struct stat& source, const struct stat& output) {
    source_ = source;
    output_ = output;
    apart_ = true;
  }

  // Creates the staging file, or empties a stale one, and takes an exclusive
  // lock on it for the rest of the run: a second run in the same directory waits
  // here until the first is done. A symbolic link, anything but a regular file,
  // or a file of another user at the name is refused (staging_create); so is a
  // file that is the source or the output under another name (source_is_staging,
  // output_is_staging). The locked file is made private (mode 0600) and owned
  // (see io/owned_files.h) before any message goes in.
  Failure open();

  // Starts a new, empty message.
  Failure reset();

  // Adds bytes to the message being collected.
  Failure append(const unsigned char* data, std::size_t length) {
    if (length > window_size_ - used_) return spill_and_append(data, length);
    std::memcpy(window_ + used_, data, length);
    used_ += length;
    return Failure::none;
  }

  // The line scan writes into the window in place: room() bytes free at tail(),
  // of which commit() adds the first length to the message.
  [[nodiscard]] std::size_t room() const { return window_size_ - used_; }
  [[nodiscard]] unsigned char* tail() const { return window_ + used_; }
  void commit(std::size_t length) { used_ += length; }

  [[nodiscard]] bool empty() const { return used_ == 0 && !spilled_; }

  // Writes the whole message, as collected, to out.
  Failure copy_to(BufferedWriter& out);

  // Empties the staging file, so that a spilled message outlives it nowhere,
  // and removes it while the lock is still held, then closes it.
  void remove();

 private:
  static std::size_t spill_buffer_size(std::size_t window_size) {
    return window_size >= 32 ? window_size / 32 : 1;
  }
  Failure spill_and_append(const unsigned char* data, std::size_t length);
  // Writes what the spill buffer holds to the file.
  Failure write_spill();
  // Reads the next length bytes of the file, no more than the spill buffer
  // holds, into it.
  Failure read_spill(std::size_t length);

  Failure refuse_if_kept_apart(const struct stat& opened) const;

  FileHandle file_;
  struct stat source_ {};
  struct stat output_ {};
  bool apart_ = false;
  std::size_t used_ = 0;
  bool spilled_ = false;
  unsigned char* window_;
  std::size_t window_size_;
  // Once the message has spilled: the window's first head_ bytes are its first
  // bytes, and the rest of the window is the spill buffer.
  std::size_t head_;
};
