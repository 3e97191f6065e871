/*
 * Plays the part of a display by recording what windows are asked and returning scripted answers.
 * Windows hold no state of their own; their calls end in the backend, which keeps records, scripts
 * and posted work behind one mutex. Posted work runs either in run(), which blocks until an exit
 * code is set, or in pump() after start().
 */
#include "platform/backends/headless/headless.hpp"

namespace framework::headless {

// Holds the backend by reference, so it must not outlive it; the label is the key to its script.
class HeadlessWindow final : public WindowBackend {
public:
    HeadlessWindow(HeadlessBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}
    base::Result<void> request(const WindowRequest& r) override { return backend_.record(label_, r); }
    base::Result<bool> is_maximized() override { return backend_.answer_is_maximized(label_); }
    base::Result<void> eval(std::string script) override { return backend_.record_eval(label_, std::move(script)); }
    base::Result<Json> query(std::string_view what) override {
        // Goes through is_maximized(), so it is counted and uses up a scripted answer too.
        if (what == "is_maximized") {
            auto r = is_maximized();
            if (!r) return std::unexpected(r.error());
            return Json(*r);
        }
        return base::fail("headless windows do not answer " + std::string(what));
    }

private:
    HeadlessBackend& backend_;
    std::string label_;
};

// The edit runs under the mutex, so it must not call back into the backend. An unknown label gets
// a default script.
void HeadlessBackend::script(const std::string& label, std::function<void(WindowScript&)> edit) {
    std::lock_guard lock(mutex_);
    edit(scripts_[label]);
}

std::vector<RecordedRequest> HeadlessBackend::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> HeadlessBackend::evaluated_scripts() const {
    std::lock_guard lock(mutex_);
    return evaluated_;
}

int HeadlessBackend::is_maximized_queries() const {
    std::lock_guard lock(mutex_);
    return is_maximized_queries_;
}

base::Result<void> HeadlessBackend::record(const std::string& window, const WindowRequest& request) {
    base::Result<void> answer;
    std::function<void(const WindowRequest&)> hook;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({window, request.kind, request.title, std::this_thread::get_id()});
        const WindowScript& s = scripts_[window];
        // A request scripted to fail is still recorded and still reaches the hook. The answer is
        // fixed before the hook runs, so a hook that edits the script changes only later requests.
        if (auto it = s.failing.find(request.kind); it != s.failing.end()) answer = base::fail(it->second);
        hook = s.on_request;
    }
    if (hook) hook(request);  // unlocked: the hook may look at the backend
    return answer;
}

base::Result<bool> HeadlessBackend::answer_is_maximized(const std::string& window) {
    std::lock_guard lock(mutex_);
    ++is_maximized_queries_;
    auto& s = scripts_[window];
    // With answers {false, true} and a default of false, three calls give false, true, false.
    if (s.is_maximized_answers.empty()) return s.is_maximized_default;
    auto answer = s.is_maximized_answers.front();
    s.is_maximized_answers.pop_front();
    return answer;
}

base::Result<void> HeadlessBackend::record_eval(const std::string& window, std::string script) {
    std::lock_guard lock(mutex_);
    evaluated_.push_back(std::move(script));
    return scripts_[window].eval_result;
}

base::Result<void> HeadlessBackend::start(Host& host) {
    // Set before the host starts, so that on_loop_thread() already holds during its start.
    loop_thread_ = std::this_thread::get_id();
    host_ = &host;
    if (run_failure_) return base::fail(*run_failure_);
    return host.start();
}

void HeadlessBackend::pump() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        // Runs unlocked so that work may post more; that work runs in this same pump.
        work();
    }
}

base::Result<int> HeadlessBackend::run(Host& host) {
    QV_TRY(start(host));
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !posted_.empty() || exit_code_; });
            // Exit waits for the queue to drain: if the first of three jobs calls exit(3), the
            // other two still run before the Exit event.
            if (posted_.empty() && exit_code_) break;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
    host.run_event({RunEventKind::Exit, false, {}, *exit_code_});
    return *exit_code_;
}

base::Result<std::unique_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowConfig& config) {
    return std::make_unique<HeadlessWindow>(*this, config.label);
}

base::Result<void> HeadlessBackend::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    wake_.notify_one();
    return {};
}

void HeadlessBackend::exit(int code) {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(2) followed by exit(0) ends with 2.
    if (!exit_code_) exit_code_ = code;
    wake_.notify_one();
}

}  // namespace framework::headless
