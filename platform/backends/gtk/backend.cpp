#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/backends/gtk/gtk_backend.hpp"
#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/launch.hpp"
#include "platform/base/diagnostics.hpp"
#include "platform/base/startup_gate.hpp"
#include "platform/base/startup_trace.hpp"

namespace framework::gtk {

namespace {
constexpr std::string_view kLoopGone = "the event loop has ended";
constexpr std::string_view kNoDisplay = "cannot open the display";
// The start-up gate opens at the first map, or after this when none comes.
constexpr guint kGateAtLatestMs = 1000;
constexpr std::string_view kNoBus = "] no session bus: single instance and opened URLs are off";
}  // namespace

GtkBackend::GtkBackend() : loop_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
    loop_gone_ = true;
    if (app_) g_object_unref(app_);
}

bool GtkBackend::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

base::Result<void> GtkBackend::post(std::function<void()> work) {
    if (loop_gone_) return base::fail(std::string(kLoopGone));
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(work));
        if (drain_scheduled_) return {};
        drain_scheduled_ = true;
    }
    // One idle source drains everything queued so far, in order. Default
    // priority, so queued requests are not starved by redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    return {};
}

gboolean GtkBackend::drain(gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(backend->queue_mutex_);
        batch.swap(backend->queue_);
        backend->drain_scheduled_ = false;
    }
    for (auto& work : batch) {
        if (backend->loop_gone_) break;
        work();
    }
    return G_SOURCE_REMOVE;
}

base::Result<void> GtkBackend::on_loop(std::function<void()> work) {
    if (on_loop_thread() && loop_running_) {
        work();
        return {};
    }
    return post(std::move(work));
}

void GtkBackend::exit(int code) {
    // Without a loop to take the request, end the process at once with the code.
    if (!post([this, code] { finish_exit(code); })) {
        std::fflush(nullptr);
        ::_exit(code);
    }
}

void GtkBackend::finish_exit(int code) {
    if (exiting_) return;
    if (!started_) {
        // Asked for while the host was still starting: end once it has.
        early_exit_ = code;
        return;
    }
    exiting_ = true;
    exit_code_ = code;
    RunEvent requested;
    requested.kind = RunEventKind::ExitRequested;
    requested.exit_code = code;
    host_->run_event(requested);
    RunEvent exit;
    exit.kind = RunEventKind::Exit;
    exit.exit_code = code;
    host_->run_event(exit);
    // Windows go quietly: the application has already been told it ends.
    auto windows = windows_;
    for (const auto& core : windows) {
        if (core->window) gtk_widget_destroy(GTK_WIDGET(core->window));
    }
    if (holding_) {
        holding_ = false;
        g_application_release(app_);
    }
    g_application_quit(app_);
}

WebKitWebContext* GtkBackend::web_context() {
    if (!web_context_) {
        web_context_.reset(webkit_web_context_new());
        register_schemes(web_context_.get(), this);
    }
    return web_context_.get();
}

std::shared_ptr<WindowCore> GtkBackend::window_for_view(WebKitWebView* view) const {
    for (const auto& core : windows_) {
        if (core->view == view) return core;
    }
    return nullptr;
}

void GtkBackend::window_destroyed(const std::shared_ptr<WindowCore>& core) {
    std::erase(windows_, core);
    if (exiting_) return;
    WindowEvent event;
    event.kind = WindowEventKind::Destroyed;
    host_->window_event(core->label, event);
    // The application lives as long as its windows: closing the last one ends it.
    if (windows_.empty()) finish_exit(0);
}

base::Result<std::unique_ptr<WindowBackend>> GtkBackend::create_window(const WindowConfig& config) {
    if (!on_loop_thread()) return base::fail("windows are created on the event-loop thread");
    return create_gtk_window(*this, config);
}

void GtkBackend::on_startup(GApplication*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    base::trace_startup("application registered");
    // Only the primary instance needs a display; a second launch hands its
    // command line over without one.
    if (!gtk_init_check(nullptr, nullptr)) backend->failure_ = base::Error{std::string(kNoDisplay)};
    base::trace_startup("gtk initialised");
}

// Files and URLs sent through the application's D-Bus Open method (as a
// desktop launcher may): handled exactly like a second launch with them as
// its arguments.
void GtkBackend::on_open(GApplication*, gpointer files, gint count, gchar*, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    std::vector<std::string> args{backend->program_};
    auto** list = static_cast<GFile**>(files);
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(list[i]);
        args.emplace_back(uri ? uri : "");
        g_free(uri);
    }
    backend->later_launch(std::move(args), "");
}

int GtkBackend::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self) {
    auto* backend = static_cast<GtkBackend*>(self);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (g_application_command_line_get_is_remote(line)) {
        backend->later_launch(std::move(args), cwd ? cwd : "");
    } else {
        backend->first_launch(args);
    }
    return 0;
}

void GtkBackend::first_launch(const std::vector<std::string>& args) {
    if (failure_) {
        g_application_quit(app_);
        return;
    }
    g_application_hold(app_);
    holding_ = true;
    base::trace_startup("start");
    // Without a session bus GApplication quietly runs every launch as its
    // own instance; say so once rather than leave it to be guessed.
    if (!g_application_get_dbus_connection(app_)) {
        base::write_line("[" + host_->context().config.product_name + std::string(kNoBus));
    }
    if (auto started = host_->start(); !started) {
        failure_ = started.error();
        exiting_ = true;
        for (const auto& core : std::vector(windows_)) {
            if (core->window) gtk_widget_destroy(GTK_WIDGET(core->window));
        }
        holding_ = false;
        g_application_release(app_);
        g_application_quit(app_);
        return;
    }
    started_ = true;
    base::trace_startup("started");
    g_timeout_add(kGateAtLatestMs, [](gpointer) {
        base::startup_gate::open();
        return G_SOURCE_REMOVE;
    }, nullptr);
    RunEvent ready;
    ready.kind = RunEventKind::Ready;
    host_->run_event(ready);
    if (auto urls = opened_urls(args, schemes_)) {
        RunEvent opened;
        opened.kind = RunEventKind::Opened;
        opened.urls = std::move(*urls);
        host_->run_event(opened);
    }
    if (early_exit_) finish_exit(*early_exit_);
}

void GtkBackend::later_launch(std::vector<std::string> args, std::string cwd) {
    if (!started_ || exiting_) return;
    // No Dock on this desktop, so nothing raises Reopen: a second launch is
    // the single-instance path, and an opened URL arrives as a launch too.
    if (auto urls = opened_urls(args, schemes_)) {
        RunEvent opened;
        opened.kind = RunEventKind::Opened;
        opened.urls = std::move(*urls);
        host_->run_event(opened);
        return;
    }
    host_->launched_again(std::move(args), std::move(cwd));
}

base::Result<int> GtkBackend::run(Host& host) {
    host_ = &host;
    loop_thread_ = std::this_thread::get_id();
    const Config& config = host.context().config;
    schemes_ = deep_link_schemes(config);

    if (!g_get_prgname()) {
        // WebKit names its data and cache directories after the program.
        std::string prgname = config.product_name.empty() ? std::string("app") : config.product_name;
        for (auto& c : prgname) c = static_cast<char>(g_ascii_tolower(c));
        g_set_prgname(prgname.c_str());
    }
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());

    const char* id = g_application_id_is_valid(config.identifier.c_str()) ? config.identifier.c_str() : nullptr;
    // GApplication rather than GtkApplication: the latter's start-up ends the
    // process when there is no display, and we use none of its extras.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN);
    app_ = g_application_new(id, flags);
    g_signal_connect(app_, "startup", G_CALLBACK(&GtkBackend::on_startup), this);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkBackend::on_command_line), this);
    g_signal_connect(app_, "open", G_CALLBACK(&GtkBackend::on_open), this);

    std::vector<std::string> args = own_arguments();
    program_ = args.empty() ? std::string() : args.front();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    base::startup_gate::close();
    loop_running_ = true;
    int status = g_application_run(app_, static_cast<int>(args.size()), argv.data());
    loop_running_ = false;
    base::startup_gate::open();
    loop_gone_ = true;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
    }
    windows_.clear();
    if (failure_) return std::unexpected(*failure_);
    if (!started_) return status;  // a second launch, handed to the running instance
    return exit_code_;
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace framework::gtk
