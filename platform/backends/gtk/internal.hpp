// What the GTK backend's source files share. Everything marked
// "loop thread" is touched only on the event-loop thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/backends/gtk/gobject_ptr.hpp"
#include "platform/framework/backend.hpp"

namespace framework::gtk {

class GtkBackend;

// What other threads may read about a window without touching GTK.
struct WindowSnapshot {
    bool visible = false;  // asked to be shown
    bool mapped = false;   // really on screen
    bool maximized = false;
    bool minimized = false;
    bool focused = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool always_on_top = false;
    bool maximize_pending = false;  // maximize asked for while not mapped
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int x = 0;
    int y = 0;
    int outer_width = 0;
    int outer_height = 0;
    int scale = 1;
};

struct WindowCore {
    GtkBackend* backend = nullptr;
    std::string label;
    // Loop thread; null once the window is destroyed.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    };
    std::optional<Press> last_press;  // loop thread: the last primary press in the page
    int reported_width = -1;          // loop thread: size of the last Resized event
    int reported_height = -1;

    mutable std::mutex mutex;  // guards snapshot
    WindowSnapshot snapshot;

    // Loop thread: carries out one request now.
    base::Result<void> carry_out(const WindowRequest& request);
    void update(const std::function<void(WindowSnapshot&)>& change);
    WindowSnapshot read() const;
};

class GtkBackend final : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;

    base::Result<int> run(Host& host) override;
    base::Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) override;
    bool on_loop_thread() const override;
    base::Result<void> post(std::function<void()> work) override;
    void exit(int code) override;

    // Loop thread.
    Host& host() { return *host_; }
    bool exiting() const { return exiting_; }
    WebKitWebContext* web_context();
    std::shared_ptr<WindowCore> window_for_view(WebKitWebView* view) const;
    void add_window(std::shared_ptr<WindowCore> core) { windows_.push_back(std::move(core)); }
    // Called once the window is gone: reports Destroyed and ends the
    // application when it was the last window.
    void window_destroyed(const std::shared_ptr<WindowCore>& core);
    // Runs `work` now on the loop thread, or queues it from another thread.
    base::Result<void> on_loop(std::function<void()> work);

private:
    static gboolean drain(gpointer self);
    static void on_startup(GApplication* app, gpointer self);
    static int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer self);
    static void on_open(GApplication* app, gpointer files, gint count, gchar* hint, gpointer self);
    void first_launch(const std::vector<std::string>& args);
    void later_launch(std::vector<std::string> args, std::string cwd);
    void finish_exit(int code);

    Host* host_ = nullptr;
    GApplication* app_ = nullptr;
    std::thread::id loop_thread_;
    std::atomic<bool> loop_gone_ = false;
    std::atomic<bool> loop_running_ = false;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool drain_scheduled_ = false;

    // Loop thread.
    bool started_ = false;
    bool holding_ = false;
    bool exiting_ = false;
    int exit_code_ = 0;
    std::optional<base::Error> failure_;
    std::optional<int> early_exit_;  // exit() asked for before start had finished
    GObjectPtr<WebKitWebContext> web_context_;
    std::vector<std::shared_ptr<WindowCore>> windows_;
    std::vector<std::string> schemes_;
    std::string program_;  // this launch's program name, first of a second launch's arguments
};

// schemes.cpp: the app's asset scheme and the command bridge scheme.
void register_schemes(WebKitWebContext* context, GtkBackend* backend);

// window.cpp
base::Result<std::unique_ptr<WindowBackend>> create_gtk_window(GtkBackend& backend, const WindowConfig& config);

}  // namespace framework::gtk
