#include "io/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "io/file_identity.h"

namespace {

// The handler may run between any two instructions of the code that fills
// these in, so each field is a lock-free atomic, and a slot counts as empty
// while fd is -1: own_file sets the name first and the descriptor last.
struct Slot {
  std::atomic<int> fd{-1};
  std::atomic<const char*> name{nullptr};
  std::atomic<dev_t> device{0};
  std::atomic<ino_t> inode{0};
  std::atomic<bool> duplicate{false};  // fd is close_owned's copy, to be closed here
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free &&
              std::atomic<dev_t>::is_always_lock_free && std::atomic<ino_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

Slot slots[2];

Slot& slot_for(Owned which) { return slots[which == Owned::output ? 0 : 1]; }

// Every signal whose default action ends the process and that a user, a
// terminal or a resource limit sends to end a run: those that careful tools
// handle for their temporary files. SIGQUIT and SIGXCPU would dump core by
// default; ended by them again, the run still does. SIGPIPE and SIGXFSZ are
// ignored instead (handle_signals), and SIGKILL and SIGSTOP cannot be caught.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : kEndingSignals) sigaddset(&set, signo);
  return set;
}

// Never returns: the default action, raised again once the signal is no
// longer blocked, ends the process by this signal, as if it had never been
// caught.
extern "C" void end_by_signal(int signo) {
  remove_owned_files();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signo, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  (void)raise(signo);
}

}  // namespace

void own_file(Owned which, int fd, const char* name, const struct stat& st) {
  Slot& slot = slot_for(which);
  slot.name = name;
  slot.device = st.st_dev;
  slot.inode = st.st_ino;
  slot.fd = fd;
}

void disown_file(Owned which) {
  Slot& slot = slot_for(which);
  const int fd = slot.fd.exchange(-1);
  slot.name = nullptr;
  if (slot.duplicate.exchange(false) && fd >= 0) ::close(fd);
}

void remove_owned(Owned which) {
  const Slot& slot = slot_for(which);
  const int fd = slot.fd;
  if (fd >= 0) {
    // A file that cannot be emptied still loses its name.
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    const char* name = slot.name;
    if (name != nullptr && name_leads_to(name, slot.device, slot.inode)) ::unlink(name);
  }
  disown_file(which);
}

void remove_owned_files() {
  remove_owned(Owned::output);
  remove_owned(Owned::staging);
}

bool close_owned(Owned which, FileHandle& file) {
  Slot& slot = slot_for(which);
  if (slot.fd != file.get()) return file.close();
  // F_DUPFD_CLOEXEC, as every other descriptor of the run is close-on-exec.
  const int copy = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  slot.duplicate = true;
  slot.fd = copy;
  return file.close();
}

void handle_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignoring a valid signal cannot fail.
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction ending {};
  ending.sa_handler = end_by_signal;
  // While one of them is being handled the others wait, so the cleanup runs once.
  ending.sa_mask = ending_signals();
  for (const int signo : kEndingSignals) {
    // A signal that the caller had ignored stays ignored: "nohup quormig" must
    // survive the hangup, and a background job of a shell script its SIGINT.
    struct sigaction inherited {};
    if (sigaction(signo, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signo, &ending, nullptr);
  }
}

void hold_ending_signals_to_the_end() {
  const sigset_t set = ending_signals();
  // Blocking valid signals cannot fail.
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void HeldSignals::hold() {
  if (held_) return;
  const sigset_t set = ending_signals();
  held_ = sigprocmask(SIG_BLOCK, &set, &previous_) == 0;
}

void HeldSignals::release() {
  if (!held_) return;
  held_ = false;
  sigprocmask(SIG_SETMASK, &previous_, nullptr);
}
