/*
 * Runs serve() and its helpers over the generated table and checks status, body, media type and
 * policy header together. Expected bodies come from decoding the expected key directly, and
 * expected script hashes are computed here from the served scripts, not read from the table.
 * Headers are parsed back into directives because their order depends on the hash seed of the
 * policy. The last test builds one-entry tables to reach the failure answer, which a table with a
 * working entry page never gives.
 */
#include "platform/framework/assets/serve.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <set>
#include <sstream>

#include "app/config/assets/generated_assets.hpp"

namespace framework::assets {
namespace {

std::string text_of(const Body& body) { return std::string(body.bytes().begin(), body.bytes().end()); }

// Gives the form a policy uses, quotes included. The digest is taken over the decoded bytes, as a
// browser hashes the script it receives.
std::string sha256_source(const Body& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    // The length macro counts the terminating zero, so the buffer can be read as a C string below.
    // The variant is the standard alphabet with padding.
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

// The seed changes only the hashing and with it possibly the iteration order; the five directives
// are the same for every seed.
framework::Csp make_policy(std::uint64_t seed) {
    framework::Csp policy(16, framework::SeededHash{seed});
    policy.emplace("default-src", "'self'");
    // The double blank gives append_sources a run to skip; three sources must come out.
    policy.emplace("img-src", "'self'  data: blob:");
    policy.emplace("object-src", "'none'");
    policy.emplace("script-src", "'self' 'wasm-unsafe-eval'");
    policy.emplace("style-src", "'self' 'unsafe-inline'");
    return policy;
}

// Directive name to its sources, from a served header.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
    // Splits at "; " and then at white space. In "script-src 'self'; img-src data:" the first
    // directive ends at 17 and the next starts at 19.
    std::map<std::string, std::vector<std::string>> directives;
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find("; ", start);
        if (end == std::string::npos) end = header.size();
        std::istringstream words(header.substr(start, end - start));
        std::string name, source;
        words >> name;
        // Checked before the insertion below, which would silently merge a repeated directive into
        // the first one.
        EXPECT_FALSE(directives.contains(name)) << name;
        auto& sources = directives[name];
        while (words >> source) sources.push_back(source);
        // After the last directive this lands beyond the end of the header and stops the loop.
        start = end + 2;
    }
    return directives;
}

// The pointer refers into the response, so the response must be a named object that outlives its
// use. Null means that the header is absent.
const std::string* header(const Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

class Serve : public ::testing::Test {
protected:
    // The hashing needs the library initialised. sodium_init gives 0 the first time, 1 when it was
    // already done and a negative value on failure, hence the comparison with 0.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
    const EmbeddedAssets assets{app::config::assets::asset_table()};
    const framework::Csp policy = make_policy(0x1234);
};

TEST(KeyForRequestPath, Cases) {
    // Each row is a request path and its key. "/vendor/katex/" loses its last slash; "//" loses
    // one at each end and is left with the single slash that is put in front. A plus sign is no
    // escape for a blank in a path and stays.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/home", "/home"},
        {"/vendor/katex/", "/vendor/katex"},
        {"//", "/"},
        {"index.html", "/index.html"},
        {"/%5Bconversation%5D-x.js", "/[conversation]-x.js"},
        {"%5Bconversation%5D", "/[conversation]"},
        {"/a%2Bb.txt", "/a+b.txt"},
        {"/a+b.txt", "/a+b.txt"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/%zz%4", "/%zz%4"},                         // not an escape: kept as written
        {"/%FF", "/\xEF\xBF\xBD"},                    // invalid byte
        {"/%C3", "/\xEF\xBF\xBD"},                    // cut sequence
        {"/%E2%82x", "/\xEF\xBF\xBDx"},               // one replacement for the maximal invalid part
        {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
        {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong form
        {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(key_for_request_path(path), key) << "path: " << path;
}

TEST_F(Serve, EntryPageAnswersTheRootAndThePageRoutes) {
    const std::optional<Body> entry = assets.get("/index.html");
    ASSERT_TRUE(entry);
    // None of these has an asset of its own. "/vendor/katex/" names only a directory, and "/%FF"
    // turns into a replacement character that no key contains, so both run through to the last
    // candidate.
    for (std::string_view path : {"/", "", "/home", "/conversation/42", "/vendor/katex/", "/%FF"}) {
        const Response response = serve(assets, policy, path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.media_type, "text/html") << path;
        EXPECT_EQ(response.body, *entry) << path;
        EXPECT_NE(header(response, "Content-Security-Policy"), nullptr) << path;
    }
}

TEST_F(Serve, HtmlAndIndexFallbacksComeBeforeTheEntryPage) {
    // Each row is a request and the key that must answer it. A response does not tell which key it
    // came from, so the bodies are compared; the test can tell candidates apart only while their
    // files differ. Each key must exist in the fixture, because its decoded asset is dereferenced
    // directly.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/guide", "/guide.html"},  // both guide.html and guide/index.html exist
        {"/notes", "/notes"},       // both notes and notes.html exist
        {"/docs/", "/docs/index.html"},
        {"/%5Bconversation%5D-fedcba9876543210fedcba9876543210.js",
         "/_expo/static/js/web/[conversation]-fedcba9876543210fedcba9876543210.js"},
    };
    for (const auto& [path, key] : cases) {
        std::string request(path);
        // The row holds only the escaped file name; the directory is added here to make the full
        // request path.
        if (key.starts_with("/_expo")) request = "/_expo/static/js/web" + request;
        const Response response = serve(assets, policy, request);
        EXPECT_EQ(response.status, 200) << request;
        EXPECT_EQ(response.body, *assets.get(key)) << request;
    }
    const Response page = serve(assets, policy, "/about");
    // The request has no extension, so the header shows that the type was judged by the page
    // found.
    EXPECT_NE(header(page, "Content-Security-Policy"), nullptr);
}

TEST_F(Serve, PolicyCarriesTheScriptHashesAndLeavesTheRestAlone) {
    std::set<std::string> served_script_hashes;
    for (const AssetEntry& entry : assets.list()) {
        // Scripts are picked by name, and their hashes must account for every source that is added
        // to script-src.
        if (!entry.key.ends_with(".js")) continue;
        const Response script = serve(assets, policy, entry.key);
        ASSERT_EQ(script.status, 200);
        EXPECT_EQ(header(script, "Content-Security-Policy"), nullptr) << entry.key;
        // Being a set, it holds the hash of two identical scripts once, and the size check below
        // then expects it once in the header as well.
        served_script_hashes.insert(sha256_source(script.body));
    }
    ASSERT_FALSE(served_script_hashes.empty());

    // Naming another directive must not keep the hashes out of script-src.
    const std::vector<std::string> configured{"style-src"};  // the setting as this build has it
    for (std::uint64_t seed : {1u, 2u, 3u}) {  // the directive order follows the seed; the content must not
        const Response page = serve(assets, make_policy(seed), "/", configured);
        ASSERT_NE(header(page, "Content-Security-Policy"), nullptr);
        const auto directives = parse_policy(*header(page, "Content-Security-Policy"));
        EXPECT_EQ(directives.size(), 5u);
        const std::vector<std::string>& script_src = directives.at("script-src");
        // The 2 stands for the configured sources, which come first. The check is fatal because
        // the elements are indexed next.
        ASSERT_EQ(script_src.size(), 2 + served_script_hashes.size());
        EXPECT_EQ(script_src[0], "'self'");
        EXPECT_EQ(script_src[1], "'wasm-unsafe-eval'");
        // Compared as a set, since the order of the hashes among themselves does not matter.
        const std::set<std::string> listed(script_src.begin() + 2, script_src.end());
        EXPECT_EQ(listed, served_script_hashes);
        EXPECT_EQ(directives.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
        EXPECT_EQ(directives.at("img-src"), (std::vector<std::string>{"'self'", "data:", "blob:"}));
        EXPECT_EQ(directives.at("object-src"), (std::vector<std::string>{"'none'"}));
    }

    // A configuration that keeps script-src as written gets no hashes there.
    const std::vector<std::string> unmodified{"script-src"};
    // The header is still sent in this case; only the added sources are left out.
    const Response kept = serve(assets, policy, "/", unmodified);
    ASSERT_NE(header(kept, "Content-Security-Policy"), nullptr);
    EXPECT_EQ(parse_policy(*header(kept, "Content-Security-Policy")).at("script-src"),
              (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}));
}

TEST(PolicyHeader, DirectivesJoinedBySemicolonAndBlank) {
    framework::Csp policy(4, framework::SeededHash{7});
    policy.emplace("script-src", "'self'");
    const std::string_view hashes[] = {"'sha256-x'", "'sha256-y'"};
    // With a single directive the order is fixed, so the exact text can be compared, with the
    // extra sources after the configured one.
    EXPECT_EQ(policy_header(policy, hashes), "script-src 'self' 'sha256-x' 'sha256-y'");
    policy.emplace("style-src", "'self' 'unsafe-inline'");
    const std::string both = policy_header(policy, hashes);
    // Two directives may come in either order, but the hashes must stay with script-src in both.
    EXPECT_TRUE(both == "script-src 'self' 'sha256-x' 'sha256-y'; style-src 'self' 'unsafe-inline'" ||
                both == "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-x' 'sha256-y'")
        << both;
}

TEST_F(Serve, MediaTypeBySignatureThenExtension) {
    // A path missing from the fixture would be answered by the entry page with status 200, so the
    // status alone proves little; type and body show that the asset itself was served.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/static/js/module.wasm", "application/wasm"},
        {"/misnamed.txt", "application/wasm"},  // the content's signature wins over the name
        {"/fonts/a.woff2", "application/font-woff"},
        {"/fonts/b.ttf", "application/font-sfnt"},
        {"/fonts/c.otf", "application/font-sfnt"},
        {"/short.txt", "text/plain"},  // "true" alone is no font
        {"/_expo/static/js/web/index-0123456789abcdef0123456789abcdef.js", "text/javascript"},
        {"/_expo/static/css/app-00112233445566778899aabbccddeeff.css", "text/css"},
        {"/vendor/katex/katex.min.css", "text/css"},
        {"/metadata.json", "application/json"},
        {"/robots.txt", "text/plain"},
        {"/a+b.txt", "text/plain"},
        {"/data.bin", "application/octet-stream"},
        {"/blob/random.bin", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        const Response response = serve(assets, policy, path);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(response.media_type, type) << path;
        EXPECT_EQ(response.body, *assets.get(path)) << path;
    }
    // Without content no signature can match, so these cases test the name alone: upper case is
    // folded, and a dot in a directory name is ignored.
    const std::span<const std::uint8_t> none;
    EXPECT_EQ(media_type_for("/img/LOGO.PNG", none), "image/png");
    EXPECT_EQ(media_type_for("/a.d/noextension", none), "application/octet-stream");
    EXPECT_EQ(media_type_for("/page.htm", none), "text/html");
}

TEST(ServeWithoutEntryPage, AnswersFiveHundred) {
    constexpr Displacement one_slot[] = {{0, 0}};
    const EmbeddedAssets fixture(app::config::assets::asset_table());
    // The copied entry still points at the fixture's stored stream, so it decodes in the small
    // tables too.
    const AssetEntry* robots = fixture.table().assets.find("/robots.txt");
    ASSERT_NE(robots, nullptr);
    const framework::Csp policy = make_policy(9);

    // No entry page at all: the existing file is still served, anything else fails.
    const AssetEntry only_robots[] = {*robots};
    const EmbeddedAssets without(AssetTable{{0, one_slot, only_robots}, {}, {}});
    EXPECT_EQ(serve(without, policy, "/robots.txt").status, 200);
    // All four candidates land in the only slot and are refused there because its key is
    // "/robots.txt".
    const Response missing = serve(without, policy, "/home");
    EXPECT_EQ(missing.status, 500);
    // The message carries the key derived from the path, not one of the fallbacks.
    EXPECT_EQ(text_of(missing.body), "asset not found: /home");
    EXPECT_TRUE(missing.headers.empty());

    // An entry page whose stream does not decode is no entry page.
    const AssetEntry broken_index[] = {{"/index.html", robots->stored.first(robots->stored.size() / 2)}};
    // For "/" the key is already "/index.html", so the cut stream is tried as the first and again
    // as the last candidate, and it yields nothing both times.
    const EmbeddedAssets broken(AssetTable{{0, one_slot, broken_index}, {}, {}});
    EXPECT_EQ(serve(broken, policy, "/").status, 500);
}

}  // namespace
}  // namespace framework::assets
