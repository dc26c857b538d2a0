#include "io/file_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// The piece that is mapped, for the handler of SIGBUS: the kernel raises it
// when a page of a map lies beyond the end of its file.
std::atomic<std::uintptr_t> g_begin{0};
std::atomic<std::uintptr_t> g_end{0};
std::uintptr_t g_page_size = 0;
// Set by the handler, and taken by the FileMap that holds the piece.
volatile sig_atomic_t g_cut = 0;
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// A bus error in the mapped piece: the pages from the faulting one to the
// piece's end are replaced by zeros, so that the read that faulted, and every
// read after it, goes on; the cut is recorded, and the reader reports it as a
// failed read. Any other bus error is a fault of the program: it ends the run
// as it would have without this handler.
void on_bus_error(int signal, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t begin = g_begin.load();
  const std::uintptr_t end = g_end.load();
  if (address >= begin && address < end) {
    const std::uintptr_t into_page = address % g_page_size;
    void* page = static_cast<char*>(info->si_addr) - into_page;
    // The zero pages take the place of the piece's own, and go when it is unmapped.
    if (::mmap(page, end - (address - into_page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g_cut = 1;
      return;
    }
  }
  (void)::signal(signal, SIG_DFL);
}

// Installed once, before the first piece is mapped. A bus error that the
// process inherited as blocked would end it however it is handled, so it is
// unblocked here.
bool watch_for_cuts() {
  static bool watching = false;
  if (watching) return true;
  g_page_size = page_size();
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  watching = ::sigaction(SIGBUS, &action, nullptr) == 0 && ::sigprocmask(SIG_UNBLOCK, &bus, nullptr) == 0;
  return watching;
}

}  // namespace

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool FileMap::map(int fd, off_t offset, std::size_t length) {
  unmap();
  // Without the handler, a file cut short would end the run with a bus error.
  if (g_end.load() != 0 || length == 0 || !watch_for_cuts()) return false;
  // MAP_POPULATE: the piece's pages are set up in one call, where reading
  // them would fault every few pages.
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, offset);
  if (mapped == MAP_FAILED) return false;
  data_ = static_cast<unsigned char*>(mapped);
  length_ = length;
  g_cut = 0;
  g_begin.store(reinterpret_cast<std::uintptr_t>(data_));
  g_end.store(reinterpret_cast<std::uintptr_t>(data_) + length_);
  return true;
}

void FileMap::unmap() {
  if (data_ == nullptr) return;
  (void)cut();
  g_end.store(0);
  g_begin.store(0);
  ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

bool FileMap::cut() {
  if (data_ != nullptr && g_cut != 0) cut_ = true;
  return cut_;
}
