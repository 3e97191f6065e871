/*
 * Checks both parsing steps of the command bridge on plain strings, with no web view or event
 * loop. The head tests cover how the command name is decoded, which callers count as local and
 * which status each malformed request gets. The argument tests probe the size and nesting limits
 * from both sides and fix the start of each error text.
 */
#include "platform/backends/gtk/ipc.hpp"

#include <gtest/gtest.h>

namespace framework::gtk {
namespace {

// Builds a POST head without a Referer, from the app's own origin unless told otherwise;
// std::nullopt leaves the Origin header out. The head holds only views, so the strings passed in
// must outlive it.
IpcHead call(std::string_view uri, std::optional<std::string_view> origin = kAppOrigin) {
    return IpcHead{"POST", origin, std::nullopt, uri};
}

TEST(IpcHead, LocalCallWithDecodedCommandName) {
    auto parsed = parse_ipc_head(call("ipc://localhost/plugin%3Ashell%7Copen"));
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->command, "plugin:shell|open");
    EXPECT_TRUE(parsed->origin.local);
}

TEST(IpcHead, AnyOtherOriginIsARemotePage) {
    auto sandbox = call("ipc://localhost/secure_storage_read", "http://127.0.0.1:8123");
    auto parsed = parse_ipc_head(sandbox);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->origin.local);
    // The trailing slash comes from the URL parser, which gives an address without a path the root
    // path.
    EXPECT_EQ(parsed->origin.url, "http://127.0.0.1:8123/");

    sandbox.referer = "http://127.0.0.1:8123/app/page.html?x=1";
    EXPECT_EQ(parse_ipc_head(sandbox)->origin.url, "http://127.0.0.1:8123/app/page.html?x=1");
    // A referer elsewhere does not name the calling page.
    sandbox.referer = "app://localhost/index.html";
    EXPECT_EQ(parse_ipc_head(sandbox)->origin.url, "http://127.0.0.1:8123/");

    // Browsers send the text "null" for an opaque origin. It is a header with content, so the call
    // is parsed and marked remote instead of being refused as having no origin.
    auto opaque = parse_ipc_head(call("ipc://localhost/x", "null"));
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->origin.local);
    // An origin that merely starts like ours is someone else's.
    EXPECT_FALSE(parse_ipc_head(call("ipc://localhost/x", "app://localhost.evil"))->origin.local);
}

TEST(IpcHead, RequestsThatAreNoCallAreRefused) {
    IpcHead get = call("ipc://localhost/x");
    get.method = "GET";
    // Each entry breaks one rule and leaves the checks before it satisfied, so the status belongs
    // to that rule. A missing Origin and an empty one are treated alike, and a bare slash leaves
    // no command name.
    const std::pair<IpcHead, int> cases[] = {
        {get, 405},
        {call("ipc://localhost/x", std::nullopt), 400},
        {call("ipc://localhost/x", ""), 400},
        {call("ipc://localhost/"), 400},
        {call("not a url"), 400},
    };
    for (const auto& [head, status] : cases) {
        auto parsed = parse_ipc_head(head);
        ASSERT_FALSE(parsed) << head.uri;
        EXPECT_EQ(parsed.error().status, status) << head.uri;
        EXPECT_FALSE(parsed.error().text.empty());
    }
}

TEST(IpcArguments, AnObjectWithinTheLimits) {
    auto args = parse_ipc_arguments(R"({"path":"https://a.example/"})");
    ASSERT_TRUE(args) << args.error().text;
    EXPECT_EQ(*args, (Json{{"path", "https://a.example/"}}));

    // About 140,000 bytes, far below the size limit, with balanced brackets: only the nesting
    // limit can refuse it.
    const std::string deep = R"({"event":"e","payload":)" + std::string(70'000, '[') + std::string(70'000, ']') + "}";
    // The text around the value takes 8 bytes, six before and two after, so 4,194,296 letters
    // bring the body to exactly 4,194,304.
    const std::string at_limit = R"({"v":")" + std::string(kMaxArgumentBytes - 8, 'x') + R"("})";
    ASSERT_EQ(at_limit.size(), kMaxArgumentBytes);
    EXPECT_TRUE(parse_ipc_arguments(at_limit));

    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    // The ten million brackets break both the size and the nesting limit; expecting 413 pins the
    // size check to run first. The space after the body at the limit is valid JSON whitespace, so
    // that entry fails by its one extra byte alone.
    const Case cases[] = {
        {"", 400, "the command request has no arguments"},
        {"{not json", 400, "the command arguments are not valid JSON: the JSON text is not valid: "},
        {"[1,2]", 400, "the command arguments must be a JSON object"},
        {"\"text\"", 400, "the command arguments must be a JSON object"},
        {"{\"a\":\"\xff\"}", 400, "the command arguments are not valid JSON: "},
        {deep, 400, "the command arguments are not valid JSON: the JSON text nests deeper than 128 levels"},
        {std::string(10'000'000, '['), 413, "the command arguments are larger than the 4194304 bytes a call may carry"},
        {at_limit + " ", 413, "the command arguments are larger than the 4194304 bytes a call may carry"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ipc_arguments(c.body);
        // Bodies run to millions of bytes, so a failure prints only the first 40.
        ASSERT_FALSE(parsed) << c.body.substr(0, 40);
        EXPECT_EQ(parsed.error().status, c.status) << c.body.substr(0, 40);
        // Only the start is compared, because the parser's own detail may follow it.
        EXPECT_TRUE(parsed.error().text.starts_with(c.text)) << parsed.error().text;
    }
    EXPECT_EQ(arguments_too_large().status, 413);
}

}  // namespace
}  // namespace framework::gtk
