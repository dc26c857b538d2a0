// The files this run has made its own, kept where a signal handler can reach them:
// the output once its lock is held, the staging file once it is locked. The
// failure path and the handler for the ending signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF and SIGXCPU) remove them
// with the same few async-signal-safe calls, so that no partial content outlives
// the run.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include "io/file_handle.h"

enum class Owned { output, staging };

// Records the regular file fd, reached by name and described by st, as this
// run's. name must stay valid until the file is disowned or removed.
void own_file(Owned which, int fd, const char* name, const struct stat& st);

// Forgets the file, which is finished; closes the duplicate that close_owned
// may have left in its place.
void disown_file(Owned which);

// Empties the owned file through its descriptor, then removes its name if the
// name still leads to that very file, and forgets it: so a second hard link, or
// a name that could not be removed, keeps no partial content, and a file that
// another run or a user has since put at the name is left alone. Only
// async-signal-safe calls, and none that the emptying depends on: the file's
// identity was taken when it was owned.
void remove_owned(Owned which);

// remove_owned for every owned file: the failure path and the signal handler
// both end here.
void remove_owned_files();

// Closes file, checking the close, while a duplicate of its descriptor stays
// owned in its place: an error that shows only at the close can still empty
// the file, and the file's lock stays held until it is disowned.
[[nodiscard]] bool close_owned(Owned which, FileHandle& file);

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

 private:
  sigset_t previous_{};
  bool held_ = false;
};
