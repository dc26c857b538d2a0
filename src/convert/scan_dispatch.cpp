// Which scan the tool's write_records runs: the widest path that the processor
// has, chosen once before main from its features, and called for every block.
// Only the tool links this file; the tests, the fuzzer and the benchmark link a
// write_records of their own (tests/tested_paths.cpp), which can run any path.
#include "convert/line_scan.h"
#include "convert/scan_paths.h"

namespace {

const ScanFunction g_scan = widest_path(processor_features()).function;

}  // namespace

Scan write_records(const unsigned char* in, std::size_t length, unsigned char* out, std::size_t room, bool at_end,
                   ScanState& state) {
  return g_scan(in, length, out, room, at_end, state);
}
