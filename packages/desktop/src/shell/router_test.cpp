/*
 * Sends commands through the router in a headless application and checks the answers the page
 * would get. The application's own handler declines everything, so a "not found" answer proves
 * that the router passed a name on, and any other answer that the name was claimed or refused
 * earlier. The claimed commands are chosen to fail in their own checks, which identifies the task
 * that ran.
 */
#include "packages/desktop/src/shell/router.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::headless::Answer;
using framework::headless::TestApp;
using namespace std::chrono_literals;

framework::Builder routed() {
    auto b = framework::Builder::default_builder();
    b.invoke_handler(shell::invoke_handler([](const framework::AppHandle&, framework::Invocation&) { return false; }));
    return b;
}

// Answers come from tasks that finish later, so the future is awaited; taking more than ten
// seconds marks the test as failed.
Answer wait(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

// The router picks its one candidate by length, so the names probe both steps.
// "secure_storage_read " has 20 characters and is compared with the write command,
// "desktop_update_instal" has 21 and is compared with delete, while lengths 0, 1, 18 and 23 have
// no candidate at all.
TEST(Router, DeclinesEveryNameThatIsNotExactlyOneOfTheFour) {
    TestApp app{routed(), desktop::testing::test_context()};
    ASSERT_TRUE(app.start());
    for (std::string name : {"Secure_storage_read", "secure_storage_read ", "secure_storage_rea", "secure_storage_raad",
                             "desktop_update_instal", "desktop_update_installs", "", "x"}) {
        auto answer = wait(app.invoke(name, {{"key", "k"}}));
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, "Command " + name + " not found") << name;
    }
}

TEST(Router, ClaimsTheFourNamesAndAnswersFromTheirTasks) {
    // Answers that need neither a keychain nor an update server: the tasks'
    // own argument checks, the reserved-key test and an updater without settings.
    auto context = desktop::testing::test_context();
    // Leaves install_latest with a null JSON value for its settings, which gives the last case its
    // error about a missing object.
    context.config.plugins.erase("updater");
    TestApp app{routed(), std::move(context)};
    ASSERT_TRUE(app.start());
    struct Case {
        std::string name;
        framework::Json args;
        std::string answer;
    };
    // The "NATIVE.k" case shows that the reserved prefix is matched without regard to case.
    const Case cases[] = {
        {"secure_storage_read", framework::Json::object(),
         "invalid args `key` for command `secure_storage_read`: command secure_storage_read missing required key key"},
        {"secure_storage_read", {{"key", "native.k"}}, "secure storage keys under native. are reserved for native code"},
        {"secure_storage_write", {{"key", "k"}},
         "invalid args `value` for command `secure_storage_write`: command secure_storage_write missing required key "
         "value"},
        {"secure_storage_delete", {{"key", "NATIVE.k"}}, "secure storage keys under native. are reserved for native code"},
        {"secure_storage_delete", {{"value", "v"}},
         "invalid args `key` for command `secure_storage_delete`: command secure_storage_delete missing required key "
         "key"},
        {"desktop_update_install", {{"unused", 1}}, "invalid type: expected a JSON object for the updater settings"},
    };
    for (const Case& c : cases) {
        auto answer = wait(app.invoke(c.name, c.args));
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.value, c.answer) << c.name << " " << c.args.dump();
    }
}

// The page's origin is marked as not local. The refusal comes from the access list, before any
// argument or key check could answer.
TEST(Router, ShellCommandsAreRefusedFromRemotePages) {
    TestApp app{routed(), desktop::testing::test_context()};
    ASSERT_TRUE(app.start());
    auto answer = wait(app.invoke("secure_storage_read", {{"key", "k"}}, "main", "main",
                                  {false, "https://sandbox.quorvane.app/app"}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command secure_storage_read not allowed by ACL");
}

}  // namespace
