// A read-only map of one piece of a file at a time. Reading a file through a map
// saves the kernel's copy into a buffer; mapping it a piece at a time keeps the
// memory it takes fixed. The map stays safe to read if the file is cut short
// beneath it: the pages past the new end read as zeros, and cut() says so.
#pragma once

#include <sys/types.h>

#include <cstddef>

class FileMap {
 public:
  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap() { unmap(); }

  // Maps length bytes of fd from offset, a multiple of the page size, in place
  // of the piece mapped before. False if the file cannot be mapped, or if
  // another FileMap holds a piece: one piece at a time is what the guard
  // against a cut file watches over.
  bool map(int fd, off_t offset, std::size_t length);
  void unmap();

  [[nodiscard]] const unsigned char* data() const { return data_; }
  [[nodiscard]] std::size_t length() const { return length_; }

  // True once a page of a piece this map held was found beyond the file's end:
  // the file was cut short after it was mapped, and what the piece showed from
  // there on was zeros rather than the file.
  [[nodiscard]] bool cut();

 private:
  unsigned char* data_ = nullptr;
  std::size_t length_ = 0;
  bool cut_ = false;
};

// The size of a page, which map offsets are multiples of.
std::size_t page_size();
