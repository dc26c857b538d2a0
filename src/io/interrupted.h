// The one retry the program makes: a slow system call that a handled signal
// interrupts (EINTR) is simply made again.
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
