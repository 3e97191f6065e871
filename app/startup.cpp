/*
 * Builds the application context on a separate thread with a chosen stack size, prepares the
 * desktop builder, and hands both to the framework's run. Builder and context must be ready first,
 * since launch consumes them. The context comes back through a job record that both threads share,
 * and the join orders their access to it. A failure is reported as text before the process ends.
 */
#include "app/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "app/config/context.hpp"
#include "packages/desktop/src/builder.hpp"
#include "packages/desktop/src/shell/router.hpp"
#include "platform/base/diagnostics.hpp"
#include "platform/base/startup_trace.hpp"

namespace app {

namespace {

constexpr const char* kContextThreadName = "context-creation";  // at most 15 bytes
constexpr std::string_view kThreadRefused = "unable to create thread with 8MiB stack: ";
constexpr std::string_view kContextFailed = "the generated application context failed during creation";
constexpr std::string_view kRunFailed = "error while running the application: ";

// _Exit runs no static destructors or atexit handlers, so the report has to be written before this
// call.
[[noreturn]] void exit_startup() { std::_Exit(kStartupFailure); }

// Takes the code that a pthread call returns, since those calls do not report through errno. On
// Linux, 11 gives "Resource temporarily unavailable (os error 11)".
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Lives on the stack of build_context, which joins the thread or ends the process before leaving,
// so the thread's pointer stays valid. A result still empty after the join means that the
// constructor failed.
struct ContextJob {
    framework::assets::AssetTable table;
    ContextConstructor constructor;
    std::optional<framework::Context> result;
};

void* context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), kContextThreadName);
    auto context = job->constructor(std::move(job->table));
    if (!context) {
        // The constructor's own report names the thread; only this thread ends.
        base::write_line(std::string("thread '") + kContextThreadName + "' failed: " + context.error().text);
        return nullptr;
    }
    job->result = std::move(*context);
    return nullptr;
}

}  // namespace

framework::Context build_context(framework::assets::AssetTable table, ContextConstructor constructor,
                                 std::size_t stack_size) {
    ContextJob job{std::move(table), std::move(constructor), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    // A refused stack size skips the creation and reaches the same report below, with rc holding
    // the code of whichever call failed.
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
    // The attributes are read only at creation, so they can go while the thread still runs.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        base::write_line(std::string("fatal error: ").append(kThreadRefused).append(os_error(rc)));
        exit_startup();
    }
    if (int join = pthread_join(thread, nullptr); join != 0) {
        base::write_line("fatal error: failed to join the context thread: " + os_error(join));
        exit_startup();
    }
    if (!job.result) {
        base::write_line(kContextFailed);
        exit_startup();
    }
    return std::move(*job.result);
}

framework::Builder configured_builder() {
    framework::Builder builder = desktop::builder();
    // The application's own handler knows no command.
    builder.invoke_handler(shell::invoke_handler([](const framework::AppHandle&, framework::Invocation&) { return false; }));
    builder.setup([](const framework::AppHandle& app) -> base::Result<void> {
        base::trace_startup("setup");
        desktop::setup(app);
        return {};
    });
    return builder;
}

int launch(framework::Builder builder, framework::Context context, framework::Backend& backend) {
    auto code = framework::run(std::move(builder), std::move(context), backend);
    if (!code) {
        base::write_line(std::string("fatal error: ").append(kRunFailed).append(code.error().text));
        exit_startup();
    }
    return *code;
}

}  // namespace app
