// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: GCC calls this at the start
// of every basic block, and it records the edge from the previous block in AFL++'s shared map
// the way AFL's own instrumentation does. Used only by the fuzzing build, where it replaces
// AFL++'s GCC plugin, whose version check refuses Debian's patched GCC.

#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {

constexpr std::uintptr_t kMapMask = 0xFFFF;  // AFL++'s default 64 KiB map
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  block = ((block >> 4) ^ (block << 8)) & kMapMask;
  ++__afl_area_ptr[block ^ previous_block];
  previous_block = block >> 1;
}
