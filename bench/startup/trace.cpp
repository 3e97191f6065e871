// The start-up marks of the benchmark's build: each one a line
// "QV-TRACE <mark> <CLOCK_MONOTONIC in ns>" on standard error, in one write.
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

void mark(const char* point) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "QV-TRACE %s %lld\n", point,
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
}

// After the dynamic loader has mapped every library, before main.
__attribute__((constructor)) void entered() { mark("entered"); }

}  // namespace

extern "C" void qv_startup_trace(const char* point) { mark(point); }
