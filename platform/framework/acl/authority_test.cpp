/*
 * Runs the authority over tables of invocations and compares the outcome, including the exact
 * refusal text. The cases share one set of grants in which each key isolates one rule, and the
 * later tests change or replace those grants to reach the stricter check, denied application
 * commands and empty lists. Each case goes through one helper, so admission and refusal are judged
 * the same way throughout.
 */
#include "platform/framework/acl/authority.hpp"

#include <gtest/gtest.h>

namespace framework::acl {
namespace {

// Dereferences the result unchecked, so `text` must be a well-formed pattern.
Pattern pattern(const char* text) { return *Pattern::compile(text); }

// With `webviews` left out, the grant can match by window label only.
Grant local_grant(std::vector<Pattern> windows, std::vector<Pattern> webviews = {}) {
    return Grant{LocalContext{}, std::move(windows), std::move(webviews), std::nullopt};
}

// Grants for the admission table. The application command check stays off, so commands without the
// plug-in prefix need no grant from local pages.
ResolvedGrants fixture() {
    ResolvedGrants g;
    g.allowed["plugin:w|local_main"] = {local_grant({pattern("main")})};
    g.allowed["plugin:w|by_webview"] = {local_grant({}, {pattern("view-*")})};
    g.allowed["plugin:w|remote"] = {Grant{RemoteContext{pattern("https://sandbox.example.com/*")},
                                          {pattern("main")}, {}, std::nullopt}};
    // The first grant does not fit "main", so admitting "main" proves that the search goes on to
    // the second.
    g.allowed["plugin:w|second_grant"] = {local_grant({pattern("other")}), local_grant({pattern("main")})};
    // Allowed in every window but denied in "main", which shows that a deny entry leaves other
    // windows such as "aux" alone.
    g.allowed["plugin:w|denied_too"] = {local_grant({pattern("*")})};
    g.denied["plugin:w|denied_too"] = {local_grant({pattern("main")})};
    // A remote grant for a bare command: the sandbox page passes through it, while another remote
    // address is refused.
    g.allowed["app_cmd"] = {Grant{RemoteContext{pattern("https://sandbox.example.com/*")},
                                  {pattern("main")}, {}, std::nullopt}};
    return g;
}

const PageOrigin kLocal{true, ""};
const PageOrigin kSandbox{false, "https://sandbox.example.com/page"};
const PageOrigin kElsewhere{false, "https://evil.example.net/page"};

// `origin` points at one of the constants above, which outlive the tables.
struct Case {
    const char* command;
    const char* window;
    const char* webview;
    const PageOrigin* origin;
    bool admitted;
};

// Builds a label for failure messages first, since a row in a table is otherwise hard to identify.
void check(const Authority& authority, const Case& c) {
    auto result = authority.resolve_access(c.command, c.window, c.webview, *c.origin);
    const std::string where = std::string(c.command) + " in " + c.window + "/" + c.webview +
                              (c.origin->local ? " local" : " " + c.origin->url);
    if (c.admitted) {
        // The streamed message is evaluated only on failure, so `error()` is not called on a
        // success.
        EXPECT_TRUE(result) << where << ": " << result.error().text;
    } else {
        // Has to be an ASSERT: the next line reads the error, which exists only after a refusal.
        // It leaves this helper, not the calling test, so later rows still run.
        ASSERT_FALSE(result) << where;
        EXPECT_EQ(result.error().text, std::string("Command ") + c.command + " not allowed by ACL") << where;
    }
}

TEST(Authority, AdmissionRules) {
    const Authority authority(Catalogue{}, fixture());
    const Case cases[] = {
        {"plugin:w|local_main", "main", "main", &kLocal, true},
        {"plugin:w|local_main", "main2", "main", &kLocal, false},
        {"plugin:w|local_main", "main", "main", &kSandbox, false},
        // The web-view label alone is enough when a web-view pattern matches.
        {"plugin:w|by_webview", "main", "view-1", &kLocal, true},
        {"plugin:w|by_webview", "main", "main", &kLocal, false},
        // Remote grants need a remote page whose address fits their URL pattern.
        {"plugin:w|remote", "main", "main", &kSandbox, true},
        {"plugin:w|remote", "main", "main", &kElsewhere, false},
        {"plugin:w|remote", "main", "main", &kLocal, false},
        // Any one grant of a key is enough.
        {"plugin:w|second_grant", "main", "main", &kLocal, true},
        {"plugin:w|second_grant", "other", "other", &kLocal, true},
        {"plugin:w|second_grant", "third", "third", &kLocal, false},
        // The deny entry wins where it fits, and only there.
        {"plugin:w|denied_too", "main", "main", &kLocal, false},
        {"plugin:w|denied_too", "aux", "aux", &kLocal, true},
        // Keys are exact bytes.
        {"plugin:w|Local_main", "main", "main", &kLocal, false},
        {"plugin:w|local_main ", "main", "main", &kLocal, false},
        {"plugin:w|", "main", "main", &kLocal, false},
        {"plugin:", "main", "main", &kLocal, false},
        // Application commands: local pages pass without a grant, remote pages need one.
        {"anything", "any", "any", &kLocal, true},
        {"", "main", "main", &kLocal, true},
        {"anything", "main", "main", &kSandbox, false},
        {"app_cmd", "main", "main", &kSandbox, true},
        {"app_cmd", "main", "main", &kElsewhere, false},
    };
    for (const auto& c : cases) check(authority, c);
}

// With the check on, a local page loses its free pass: "anything" has no grant and is refused, and
// "local_app_cmd" is admitted only where its window pattern matches.
TEST(Authority, ApplicationCommandCheckRequiresGrantsFromLocalPagesToo) {
    ResolvedGrants grants = fixture();
    grants.application_command_check = true;
    grants.allowed["local_app_cmd"] = {local_grant({pattern("main")})};
    const Authority authority(Catalogue{}, std::move(grants));
    const Case cases[] = {
        {"anything", "main", "main", &kLocal, false},
        {"local_app_cmd", "main", "main", &kLocal, true},
        {"local_app_cmd", "aux", "aux", &kLocal, false},
    };
    for (const auto& c : cases) check(authority, c);
}

// The allowed table is empty and the check is off, so only the deny entry can explain why
// "app_cmd" is refused while "other_cmd" passes.
TEST(Authority, DeniedApplicationCommandIsRefusedEvenFromLocalPages) {
    ResolvedGrants grants;
    grants.denied["app_cmd"] = {local_grant({pattern("*")})};
    const Authority authority(Catalogue{}, std::move(grants));
    check(authority, {"app_cmd", "main", "main", &kLocal, false});
    check(authority, {"other_cmd", "main", "main", &kLocal, true});
}

// The key is found but its list has no grant to match, so presence in the table alone must not
// admit.
TEST(Authority, EmptyGrantListAdmitsNothing) {
    ResolvedGrants grants;
    grants.allowed["plugin:w|x"] = {};
    const Authority authority(Catalogue{}, std::move(grants));
    check(authority, {"plugin:w|x", "main", "main", &kLocal, false});
}

}  // namespace
}  // namespace framework::acl
