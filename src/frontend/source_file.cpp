#include "frontend/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/file_identity.h"

Failure open_source(const char* name, FileHandle& source) {
  source = FileHandle();
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer.
  FileHandle file(::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.is_open()) {
    // A socket cannot be opened at all: it exists, but is no mailbox.
    const bool socket = errno == ENXIO && ::stat(name, &st) == 0 && S_ISSOCK(st.st_mode);
    return socket ? Failure::source_invalid : Failure::source_cannot_open;
  }
  if (::fstat(file.get(), &st) != 0) return Failure::source_cannot_open;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Failure::source_invalid;
  // Reads block again, as a terminal or other device needs them to.
  if (!make_blocking(file.get())) return Failure::source_cannot_open;
  source = std::move(file);
  return Failure::none;
}

bool is_standard_output(const char* name) {
  struct stat named {};
  return ::stat(name, &named) == 0 && is_standard_output_file(named);
}

bool is_standard_output_source(const FileHandle& source) {
  struct stat opened {};
  return source.get() != STDOUT_FILENO && ::fstat(source.get(), &opened) == 0 && is_standard_output_file(opened);
}
