#include "io/signals.h"

#include "io/owned_files.h"

namespace {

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
  OwnedFile::remove_all();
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
