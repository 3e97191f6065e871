// Marks on the way from process start to the first frame, for the start-up
// benchmark. The product defines no `qv_startup_trace`, so the weak reference
// stays null and a mark costs one test; the benchmark's build of the program
// links a definition that timestamps each mark.
#pragma once

extern "C" void qv_startup_trace(const char* point) __attribute__((weak));

namespace base {

inline void trace_startup(const char* point) noexcept {
    if (qv_startup_trace) qv_startup_trace(point);
}

}  // namespace base
