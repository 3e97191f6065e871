/*
 * Checks start-up by its exit status, its error lines and the context thread's real stack size,
 * with a headless backend in place of a display. The failure cases are death tests, because the
 * code under test ends its own process; the successful ones run inside the test process.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/config/context.hpp"
#include "platform/backends/headless/headless.hpp"

namespace {

using ::testing::ExitedWithCode;

framework::Context good_context() {
    auto c = config::make_context({}, {});
    if (!c) std::abort();
    return std::move(*c);
}

// The pattern also fixes the order: the context thread's line comes first, then the waiting
// thread's. The ".*" takes up the rest of the message, " at app/config/context.cpp:1".
TEST(StartupDeathTest, FailingContextConstructorEndsWith101AndBothLines) {
    EXPECT_EXIT(
        app::build_context({}, [](framework::assets::AssetTable) -> base::Result<framework::Context> {
            return base::fail("a required result was an error: bad version at app/config/context.cpp:1");
        }),
        ExitedWithCode(101),
        "thread 'context-creation' failed: a required result was an error: bad version.*\n"
        "the generated application context failed during creation\n");
}

// 1 << 62 bytes is 4 EiB, more than a process can map. The pattern stops before the system's error
// text, so it does not depend on which error comes back.
TEST(StartupDeathTest, RefusedContextThreadEndsWith101) {
    // A stack the system refuses to provide.
    EXPECT_EXIT(app::build_context({}, [](auto) { return config::make_context({}, {}); }, std::size_t{1} << 62),
                ExitedWithCode(101), "fatal error: unable to create thread with 8MiB stack: ");
}

TEST(StartupDeathTest, FailedRunEndsWith101) {
    EXPECT_EXIT(
        {
            framework::headless::HeadlessBackend backend;
            backend.fail_run("cannot open display");
            app::launch(framework::Builder::default_builder(), good_context(), backend);
        },
        ExitedWithCode(101), "fatal error: error while running the application: cannot open display");
}

TEST(Startup, ContextIsBuiltOnThe8MiBThread) {
    std::size_t stack = 0;
    // Writing to the local by reference works because build_context joins the thread before it
    // returns. The size is read from the running thread itself, so it shows what was really
    // granted.
    auto context = app::build_context({}, [&](framework::assets::AssetTable t) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return config::make_context(t, {});
    });
    EXPECT_EQ(stack, std::size_t{8'388'608});  // 8 MiB, whatever the constant says
    EXPECT_EQ(context.config.product_name, "Quorvane");
}

TEST(Startup, ConfiguredRunEndsWithTheExitCode) {
    framework::headless::HeadlessBackend backend;
    auto builder = app::configured_builder();
    builder.setup([](const framework::AppHandle& app) -> base::Result<void> {
        app.exit(0);
        return {};
    });
    EXPECT_EQ(app::launch(std::move(builder), good_context(), backend), 0);
}

}  // namespace
