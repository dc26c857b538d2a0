// What happens when a signal comes: the ending signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXCPU) remove the
// files the run owns (io/owned_files.h) and end it by the same signal; SIGPIPE and
// SIGXFSZ are ignored, so that they show as failed writes. Here too are the holds
// that keep those signals back while a file is created and owned, while a lock
// is taken, and from the moment the output is complete to the end of the run.
#pragma once

#include <signal.h>

// Ignores SIGPIPE and SIGXFSZ, so that a reader that has gone and a file-size
// limit show up as failed writes that the run reports and cleans up after;
// and makes the ending signals remove the owned files, then end the
// run by the same signal, so that the caller sees it. Nothing is printed.
void handle_signals();

// Holds the ending signals back for the rest of the run, never to be
// let through: from the moment the output is complete, a signal must neither
// remove it nor end the run by that signal after its completion is reported.
// The run then ends by its own exit, and one that came meanwhile dies with it.
void hold_ending_signals_to_the_end();

// Holds the ending signals back while it lives, or until release(), so
// that a step which creates a file and makes it owned cannot be cut in two.
class HeldSignals {
 public:
  HeldSignals() { hold(); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() { release(); }

  void hold();
  // Lets the held signals through; one that came meanwhile is handled now.
  void release();
  // Lets one that came meanwhile be handled now, and holds them again: a step
  // that is tried again must not be deaf to a signal between its tries.
  void let_through() {
    release();
    hold();
  }

 private:
  sigset_t previous_{};
  bool held_ = false;
};
