// How long the main thread's loop was held up, for the asset benchmark's two
// programs: a 1 ms timer on the default main context notes how late each of
// its ticks came, and every 50 ms a line "QV-PROBE <CLOCK_MONOTONIC ns> <the
// window's latest tick, us>" goes to standard error in one write.
#include <glib.h>
#include <unistd.h>

#include <cstdio>

namespace {

gint64 expected_us = 0;  // when the next tick was due
gint64 window_start_us = 0;
gint64 worst_us = 0;

gboolean tick(gpointer) {
    const gint64 now = g_get_monotonic_time();  // CLOCK_MONOTONIC, microseconds
    if (expected_us != 0 && now - expected_us > worst_us) worst_us = now - expected_us;
    expected_us = now + 1000;
    if (now - window_start_us >= 50000) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "QV-PROBE %lld %lld\n", static_cast<long long>(now) * 1000,
                                    static_cast<long long>(worst_us));
        if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
        window_start_us = now;
        worst_us = 0;
    }
    return G_SOURCE_CONTINUE;
}

// Before main: the timer waits on the default context until the loop runs.
__attribute__((constructor)) void start_probe() {
    window_start_us = g_get_monotonic_time();
    g_timeout_add(1, tick, nullptr);
}

}  // namespace
