// A slow system call that a signal interrupted (EINTR) is simply made again. Of
// the program's retries, the others go round when a name changed between two
// calls, or when a write finds its non-blocking descriptor full; this one goes
// round only after a signal that did not end the run.
#pragma once

#include <cerrno>

// Calls call() for as long as it fails with EINTR; returns its last result.
// call returns -1 on failure, as the system calls do.
template <class Call>
auto retry_interrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}
