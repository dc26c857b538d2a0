// The line that each failure prints: the one table of the program's error lines,
// and the usage text.
#pragma once

#include "frontend/failure.h"

// The line that reports a failure: text, then the name it is about, then rest.
enum class Named { nothing, source, output, staging };
struct FailureLine {
  const char* text;
  Named name;
  const char* rest;
};

// Every line that ends a run early. none and console_write have none: the
// first needs none, and after the second nothing more can be said.
FailureLine line_for(Failure failure);
