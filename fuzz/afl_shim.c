/* Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: every instrumented block calls
   this; the pair (previous block, this block) picks a byte of AFL++'s map, as its own
   instrumentation does. Built without coverage or sanitizers, or it would call itself. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

enum { kMapSize = 1 << 16 };

static __thread uintptr_t previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t here = (uintptr_t)__builtin_return_address(0);
  here = ((here >> 4) ^ (here << 8)) & (kMapSize - 1);
  __afl_area_ptr[here ^ previous]++;
  previous = here >> 1;
}
