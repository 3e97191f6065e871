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

Answer wait(std::future<Answer> f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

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
    TestApp app{routed(), desktop::testing::test_context()};
    ASSERT_TRUE(app.start());
    for (std::string name : {"secure_storage_read", "secure_storage_write", "secure_storage_delete",
                             "desktop_update_install"}) {
        auto answer = wait(app.invoke(name, {{"key", "k"}, {"value", "v"}, {"unused", 1}}));
        // Answered by the command's task, not declined as not found.
        EXPECT_NE(answer.value, "Command " + name + " not found") << name;
    }
}

TEST(Router, ShellCommandsAreRefusedFromRemotePages) {
    TestApp app{routed(), desktop::testing::test_context()};
    ASSERT_TRUE(app.start());
    auto answer = wait(app.invoke("secure_storage_read", {{"key", "k"}}, "main", "main",
                                  {false, "https://sandbox.quorvane.app/app"}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command secure_storage_read not allowed by ACL");
}

}  // namespace
