#include "platform/backends/gtk/ipc.hpp"

#include <gtest/gtest.h>

namespace framework::gtk {
namespace {

IpcRequest call(std::string_view uri, std::optional<std::string_view> body = "{}",
                std::optional<std::string_view> origin = kAppOrigin) {
    return IpcRequest{"POST", origin, std::nullopt, uri, body};
}

TEST(IpcRequest, LocalCallWithDecodedCommandName) {
    auto parsed = parse_ipc_request(call("ipc://localhost/plugin%3Ashell%7Copen", R"({"path":"https://a.example/"})"));
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->command, "plugin:shell|open");
    EXPECT_EQ(parsed->args, (Json{{"path", "https://a.example/"}}));
    EXPECT_TRUE(parsed->origin.local);
}

TEST(IpcRequest, AnyOtherOriginIsARemotePage) {
    auto sandbox = call("ipc://localhost/secure_storage_read", R"({"key":"k"})", "http://127.0.0.1:8123");
    auto parsed = parse_ipc_request(sandbox);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->origin.local);
    EXPECT_EQ(parsed->origin.url, "http://127.0.0.1:8123/");

    sandbox.referer = "http://127.0.0.1:8123/app/page.html?x=1";
    EXPECT_EQ(parse_ipc_request(sandbox)->origin.url, "http://127.0.0.1:8123/app/page.html?x=1");
    // A referer elsewhere does not name the calling page.
    sandbox.referer = "app://localhost/index.html";
    EXPECT_EQ(parse_ipc_request(sandbox)->origin.url, "http://127.0.0.1:8123/");

    auto opaque = parse_ipc_request(call("ipc://localhost/x", "{}", "null"));
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->origin.local);
    // An origin that merely starts like ours is someone else's.
    EXPECT_FALSE(parse_ipc_request(call("ipc://localhost/x", "{}", "app://localhost.evil"))->origin.local);
}

TEST(IpcRequest, MalformedRequestsAreRefused) {
    struct Case {
        IpcRequest request;
        int status;
    };
    IpcRequest get = call("ipc://localhost/x");
    get.method = "GET";
    const std::vector<Case> cases = {
        {get, 405},
        {call("ipc://localhost/x", "{}", std::nullopt), 400},
        {call("ipc://localhost/", "{}"), 400},
        {call("ipc://localhost/x", std::nullopt), 400},
        {call("ipc://localhost/x", ""), 400},
        {call("ipc://localhost/x", "{not json"), 400},
        {call("ipc://localhost/x", "[1,2]"), 400},
        {call("ipc://localhost/x", "\"text\""), 400},
        {call("ipc://localhost/x", "{\"a\":\"\xff\"}"), 400},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ipc_request(c.request);
        ASSERT_FALSE(parsed) << c.request.uri << " " << c.request.body.value_or("<none>");
        EXPECT_EQ(parsed.error().status, c.status);
        EXPECT_FALSE(parsed.error().text.empty());
    }
}

}  // namespace
}  // namespace framework::gtk
