// The one-thread limit for bench/run: copies SOURCE to DEST as quormig would
// move its bytes, changing none. It reads the source in quormig's blocks,
// copies each into a buffer of quormig's output buffer's size, and writes that
// out with the same disk reservation, so that its time is what a run of one
// thread must take for the reads, the copies and the writes alone.
//
// Usage: copy_limit SOURCE DEST (DEST must not exist). bench/run builds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "convert/mbox_writer.h"
#include "io/source_feed.h"
#include "io/writer.h"

namespace {

// quormig's own sizes: the read block (io/source_feed.h) and the output buffer
// (convert/mbox_writer.h).
unsigned char g_block[kInputBlockSize];
unsigned char g_output[kOutputBufferSize];

int fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: copy_limit SOURCE DEST\n", stderr);
    return 2;
  }
  const int source = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (source < 0) return fail(argv[1]);
  const int dest = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (dest < 0) return fail(argv[2]);
  struct stat source_stat {};
  if (::fstat(source, &source_stat) != 0) return fail(argv[1]);

  SourceFeed feed(source, g_block, sizeof g_block);
  BufferedWriter writer(dest, g_output, sizeof g_output);
  if (reserve_pays(dest)) writer.set_reserve_limit(source_stat.st_size, kReserveStep);
  while (feed.read_more()) {
    if (!writer.write(feed.unread(), feed.unread_length())) return fail(argv[2]);
    feed.take(feed.unread_length());
  }
  if (feed.failed()) return fail(argv[1]);
  if (!writer.flush() || !writer.release_unused_room() || ::close(dest) != 0) return fail(argv[2]);
  return 0;
}
