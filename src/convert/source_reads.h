// Reading more of the source during the conversion: the pending dots go out
// first, so that they show while a slow source is read.
#pragma once

#include "convert/failure.h"
#include "io/console.h"
#include "io/source_feed.h"

// Shows the dots buffered so far, then reads once more into source. The end of
// the input and a failed read are for the caller to see in source.
inline ConversionFailure show_dots_then_read(SourceFeed& source, Console& console) {
  if (!console.flush()) return ConversionFailure::console_write;
  source.read_more();
  return ConversionFailure::none;
}
