// Edge coverage for afl-fuzz from g++'s own instrumentation (-fsanitize-coverage=trace-pc), for
// when afl-g++-fast cannot load its GCC plugin: every basic block calls this, which marks the edge
// from the previous block in AFL++'s coverage map (its runtime, afl-compiler-rt.o, maps the
// map shared with afl-fuzz and runs the fork server). Compiled without the instrumentation.

#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

namespace {
// The part of the map the blocks hash into: afl-fuzz's default map size.
constexpr uintptr_t kMapMask = (1u << 16) - 1;
thread_local uintptr_t previous = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = (pc ^ (pc >> 15) ^ (pc >> 31)) & kMapMask;
  __afl_area_ptr[block ^ previous]++;
  previous = block >> 1;
}
