/*
 * Runs the framework against the headless backend and checks what plug-ins, the page bridge, the
 * event bus and windows do from outside. Each running test builds a TestApp from a builder and the
 * shared context(), starts it, then sends commands as a page would or uses the native app handle.
 * Page calls answer through futures, which wait() collects with a time limit. Effects on the page
 * and the windows are read back from the backend as recorded scripts and requests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/config/permissions/permissions.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::Json;
using framework::headless::Answer;
using framework::headless::TestApp;
using namespace std::chrono_literals;

// Describes an app with one window, "main", and settings for the plug-in "echo" alone. The
// authority is built from the application's real permission catalogue and grants, so the refusals
// expected below change when those do.
framework::Context context() {
    framework::Context c;
    framework::WindowConfig w;
    w.label = "main";
    c.config.app.windows = {w};
    // Nested braces whose inner lists are pairs starting with a string make a JSON object, here
    // {"greeting":"hi"}. The tests write most of their arguments the same way.
    c.config.plugins["echo"] = {{"greeting", "hi"}};
    c.package_info.name = "Quorvane";
    c.package_info.version = *semver::parse("0.1.5532");
    c.authority = std::make_shared<const framework::acl::Authority>(config::permission_catalogue(),
                                                                    config::resolved_grants(config::permission_catalogue()));
    return c;
}

// Ten seconds is a ceiling, not a delay: a settled future returns at once. The future is taken by
// value because get() can be used only once.
Answer wait(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

TEST(Builder, SettersReplaceAndPluginsInitialiseInOrderWithTheirSettings) {
    std::vector<std::string> calls;
    // The name is captured by copy because the setup hook runs after this factory has returned;
    // the shared log is captured by reference and outlives the app.
    auto plugin = [&calls](std::string name) {
        return framework::PluginBuilder(name)
            .setup([&calls, name](const framework::AppHandle&, const Json& settings) -> base::Result<void> {
                calls.push_back(name + "=" + settings.dump());
                return {};
            })
            .build();
    };
    auto b = framework::Builder::default_builder();
    b.plugin(plugin("first")).plugin(plugin("echo"));
    // If a second setup() added to the first instead of replacing it, "replaced" would show up in
    // the log.
    b.setup([&calls](const framework::AppHandle&) -> base::Result<void> { calls.push_back("replaced"); return {}; });
    b.setup([&calls](const framework::AppHandle& app) -> base::Result<void> {
        calls.push_back(app.get_window("main") ? "setup with main" : "setup without main");
        return {};
    });
    TestApp app{std::move(b), context()};
    ASSERT_TRUE(app.start());
    // The plug-in without settings receives null, the other its own object. The application's hook
    // comes last and already finds the window "main".
    EXPECT_EQ(calls, (std::vector<std::string>{"first=null", R"(echo={"greeting":"hi"})", "setup with main"}));
}

TEST(BuilderDeathTest, ReservedPluginNamesAreFatal) {
    for (const char* name : {"window", "core", "core:window", "app", "event"}) {
        // EXPECT_EXIT runs build() in a child process, so the loop goes on after each exit. Both
        // the code 101 and the words on standard error must match.
        EXPECT_EXIT(framework::PluginBuilder(name).build(), ::testing::ExitedWithCode(101), "valid plugin") << name;
    }
}

TEST(Bridge, AdmissionRoutingAndTheFrameworksTexts) {
    auto b = framework::Builder::default_builder();
    b.plugin(framework::PluginBuilder("shell")
                 .command("open", [](const framework::AppHandle&, framework::Invocation& inv) {
                     auto path = framework::arg<std::string>(inv, "path");
                     if (!path) return inv.reply->reject(path.error().text);
                     inv.reply->resolve("opened " + *path);
                 })
                 .build());
    TestApp app{std::move(b), context()};
    ASSERT_TRUE(app.start());

    struct Case {
        std::string command;
        Json args;
        bool ok;
        Json value;
    };
    // The rows tell apart who answers. "execute" is not registered with the plug-in above, yet the
    // answer is the permission refusal, so admission comes before the lookup of the command. A
    // plain name without a handler gets the "not found" text instead.
    const std::vector<Case> cases = {
        {"plugin:shell|open", {{"path", "https://a.example"}}, true, "opened https://a.example"},
        {"plugin:shell|open", Json::object(), false,
         "invalid args `path` for command `plugin:shell|open`: command plugin:shell|open missing required key path"},
        {"plugin:shell|open", {{"path", 3}}, false,
         "invalid args `path` for command `plugin:shell|open`: expected a string, found a number"},
        {"plugin:shell|execute", Json::object(), false, "Command plugin:shell|execute not allowed by ACL"},
        {"plugin:window|close", Json::object(), false, "Command plugin:window|close not allowed by ACL"},
        {"plugin:updater|check", Json::object(), false, "Command plugin:updater|check not allowed by ACL"},
        {"plugin:menu|new", Json::object(), false, "Command plugin:menu|new is not available in this build"},
        {"plugin:app|version", Json::object(), true, "0.1.5532"},
        {"plugin:app|name", Json::object(), true, "Quorvane"},
        {"unknown_command", Json::object(), false, "Command unknown_command not found"},
    };
    for (const auto& c : cases) {
        auto answer = wait(app.invoke(c.command, c.args));
        EXPECT_EQ(answer.ok, c.ok) << c.command;
        EXPECT_EQ(answer.value, c.value) << c.command;
    }
    // The same command succeeded in the table, so the remote origin alone causes this refusal.
    auto remote = wait(app.invoke("plugin:app|version", Json::object(), "main", "main", {false, "https://x.example"}));
    EXPECT_EQ(remote.value, "Command plugin:app|version not allowed by ACL");
    // The same decision from the call's head alone, as a backend asks it
    // before reading the arguments.
    framework::Invocation head{"secure_storage_read", Json(), "main", "main", {false, "https://x.example"}, nullptr};
    // The head carries null arguments and no reply, so admit() has to decide without using either
    // and return its answer directly.
    auto refused = app.host().admit(head);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Command secure_storage_read not allowed by ACL");
    // Only the origin changes, to a local one, and the call passes.
    head.origin = {true, {}};
    EXPECT_TRUE(app.host().admit(head));
    // Permissions also depend on the window: what "main" may call is refused for "second".
    auto other_window = wait(app.invoke("plugin:app|version", Json::object(), "second", "second"));
    EXPECT_EQ(other_window.value, "Command plugin:app|version not allowed by ACL");
}

TEST(Bridge, AsynchronousResponderResolvesOrRejectsOnce) {
    auto b = framework::Builder::default_builder();
    b.invoke_handler([](const framework::AppHandle& app, framework::Invocation& inv) {
        // Moving the invocation hands its reply to the coroutine, so inv must not be used
        // afterwards. The coroutine takes its parameters by value, which keeps them in its frame
        // when it outlasts this handler.
        framework::respond_async(app, std::move(inv),
                                 [](framework::AppHandle, framework::Invocation i) -> runtime::Task<base::Result<Json>> {
                                     // A returned value resolves the call and a returned error
                                     // rejects it with the error's text.
                                     if (i.command == "good") co_return Json{{"n", 1}};
                                     co_return base::fail("bad things");
                                 });
        return true;
    });
    TestApp app{std::move(b), context()};
    ASSERT_TRUE(app.start());
    auto good = wait(app.invoke("good"));
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value, (Json{{"n", 1}}));
    auto bad = wait(app.invoke("bad"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "bad things");
}

TEST(EventBus, PageAndNativeListenersByTarget) {
    TestApp app{framework::Builder::default_builder(), context()};
    ASSERT_TRUE(app.start());
    auto handle = app.app();
    std::vector<std::string> native;
    auto id = handle.listen("ping", [&](const framework::Event& e) { native.push_back(e.payload); });
    // The number 7 is the page's handler, while the answer is the listener's id; dispatch uses the
    // first and unlisten the second. The "target" sent along is not read: the listener is bound to
    // the web view that called.
    auto listen = wait(app.invoke("plugin:event|listen", {{"event", "ping"}, {"handler", 7}, {"target", {{"kind", "Any"}}}}));
    ASSERT_TRUE(listen.ok) << listen.value;

    ASSERT_TRUE(handle.emit_to("main", "ping", Json::array({"a"})));
    ASSERT_TRUE(handle.emit_to("elsewhere", "ping", 2));
    // Native listeners ignore the target, so both emissions arrive, each as serialised JSON text.
    EXPECT_EQ(native, (std::vector<std::string>{R"(["a"])", "2"}));
    auto scripts = app.backend.evaluated_scripts();
    ASSERT_EQ(scripts.size(), 1u);  // the page listener of "main" only got the first
    EXPECT_NE(scripts[0].find("__dispatch(7,"), std::string::npos);
    EXPECT_NE(scripts[0].find(R"("payload":["a"])"), std::string::npos);

    handle.unlisten(id);
    auto unlisten = wait(app.invoke("plugin:event|unlisten", {{"event", "ping"}, {"eventId", listen.value}}));
    ASSERT_TRUE(unlisten.ok);
    // With both listeners removed, the counts must stay at the two native deliveries and one
    // script from before.
    ASSERT_TRUE(handle.emit("ping", 3));
    EXPECT_EQ(native.size(), 2u);
    EXPECT_EQ(app.backend.evaluated_scripts().size(), 1u);
}

TEST(EventBus, DeliveryNeverThrowsAndSerialisesOnlyForAListener) {
    TestApp app{framework::Builder::default_builder(), context()};
    ASSERT_TRUE(app.start());
    auto handle = app.app();
    // Nobody listens: nothing is serialised, nothing is evaluated.
    ASSERT_TRUE(handle.emit("nobody", Json::array({"quorvane-desktop://\xff\xfe"})));
    EXPECT_TRUE(app.backend.evaluated_scripts().empty());

    std::vector<std::string> native;
    handle.listen("urls", [&](const framework::Event& e) { native.push_back(e.payload); });
    ASSERT_TRUE(wait(app.invoke("plugin:event|listen", {{"event", "urls"}, {"handler", 3}})).ok);
    // Ill-formed UTF-8 in a payload made natively is replaced, not thrown
    // through the caller (a GLib callback, for a launch's URLs).
    ASSERT_TRUE(handle.emit("urls", Json::array({"quorvane-desktop://\xff\xfe"})));
    // Each ill-formed byte becomes U+FFFD, which is EF BF BD in UTF-8, so \xff\xfe turns into two
    // replacement characters.
    EXPECT_EQ(native, (std::vector<std::string>{"[\"quorvane-desktop://\xEF\xBF\xBD\xEF\xBF\xBD\"]"}));
    auto scripts = app.backend.evaluated_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The match stops right after "id": so that the test does not depend on which number the
    // listener was given.
    EXPECT_NE(scripts[0].find(R"("event":"urls","id":)"), std::string::npos);
    EXPECT_NE(scripts[0].find(R"("payload":["quorvane-desktop://)"), std::string::npos);

    // The page's emit hands on its payload as it came.
    auto emitted = wait(app.invoke("plugin:event|emit", {{"event", "urls"}, {"payload", {{"n", 1}}}}));
    EXPECT_TRUE(emitted.ok);
    EXPECT_EQ(native.back(), R"({"n":1})");
    // A page call without a payload reaches native listeners as the text null, not as an empty
    // string.
    auto bare = wait(app.invoke("plugin:event|emit", {{"event", "urls"}}));
    EXPECT_TRUE(bare.ok);
    EXPECT_EQ(native.back(), "null");
}

TEST(Windows, RequestsAreRecordedWithTheirThreadAndFailuresCarryTheirText) {
    TestApp app{framework::Builder::default_builder(), context()};
    // The failure is scripted before start(), so it is in place when the window is created.
    app.backend.script("main", [](framework::headless::WindowScript& s) {
        s.failing[framework::WindowRequestKind::SetFocus] = "no focus for you";
    });
    ASSERT_TRUE(app.start());
    auto window = app.app().get_window("main");
    ASSERT_TRUE(window);
    EXPECT_FALSE(app.app().get_window("other"));
    EXPECT_TRUE(window->show());
    // Joining at once fixes the order of the recorded requests: show, maximize, then focus.
    std::thread([w = *window] { EXPECT_TRUE(w.maximize()); }).join();
    auto focus = window->set_focus();
    ASSERT_FALSE(focus);
    EXPECT_EQ(focus.error().text, "no focus for you");
    auto requests = app.backend.requests();
    // The refused focus request is counted too, so a request is recorded even when it fails.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].thread, std::this_thread::get_id());
    EXPECT_NE(requests[1].thread, std::this_thread::get_id());
}

}  // namespace
