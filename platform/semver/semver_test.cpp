/*
 * Checks parsing, printing and ordering of versions, mostly against tables in a JSON file, with
 * the build-metadata rule spelled out in code. Table strings go through the parser before they are
 * compared, so a parsing error also shows up in the ordering tests. Orderings are largely checked
 * in both directions, which exposes a comparison that is not antisymmetric.
 */
#include "platform/semver/semver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

// The static is built on the first call and shared by the tests after that, so the file is read
// once per process.
const nlohmann::json& data() {
    static const nlohmann::json d = nlohmann::json::parse(std::ifstream(QV_SEMVER_TESTDATA "/semver-tests.json"));
    return d;
}

// For strings expected to parse. A failure is recorded without stopping the test, and the caller
// goes on with 0.0.0; the error is read only in the failure message.
semver::Version v(std::string_view text) {
    auto r = semver::parse(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().text;
    return r.value_or(semver::Version{});
}

TEST(Semver, AcceptsEveryValidStringAndRoundTrips) {
    for (const auto& s : data()["valid"]) {
        auto r = semver::parse(s.get<std::string>());
        ASSERT_TRUE(r) << s << ": " << r.error().text;
        // Exact equality is possible because leading zeros in numbers are refused and identifiers
        // are kept as written.
        EXPECT_EQ(r->to_string(), s.get<std::string>());
    }
}

TEST(Semver, RejectsEveryInvalidStringAndNumbersBeyond64Bits) {
    for (const auto& s : data()["invalid"]) EXPECT_FALSE(semver::parse(s.get<std::string>())) << s;
    for (const auto& s : data()["valid_large_numbers"]) {
        auto r = semver::parse(s.get<std::string>());
        ASSERT_FALSE(r);
        // Looks at the message to make sure the size caused the refusal, not some other grammar
        // rule.
        EXPECT_NE(r.error().text.find("64-bit"), std::string::npos) << r.error().text;
    }
}

TEST(Semver, ParsedParts) {
    for (const auto& c : data()["parsed"]) {
        const auto p = v(c["version"].get<std::string>());
        EXPECT_EQ(p.major, c["major"].get<std::uint64_t>());
        EXPECT_EQ(p.minor, c["minor"].get<std::uint64_t>());
        EXPECT_EQ(p.patch, c["patch"].get<std::uint64_t>());
        std::vector<std::string> pre;
        // The table may hold numeric identifiers as JSON numbers, while the parser stores text, so
        // 1 has to become `1` before comparing.
        for (const auto& id : c["prerelease"]) pre.push_back(id.is_number() ? std::to_string(id.get<std::uint64_t>()) : id.get<std::string>());
        EXPECT_EQ(p.pre, pre) << c["version"];
        EXPECT_EQ(p.build, c["build"].get<std::vector<std::string>>()) << c["version"];
    }
}

TEST(Semver, PrecedenceTables) {
    for (const auto& chain : data()["precedence_chains"])
        for (size_t i = 1; i < chain.size(); ++i) {
            EXPECT_LT(semver::compare_precedence(v(chain[i - 1].get<std::string>()), v(chain[i].get<std::string>())), 0) << chain[i];
            EXPECT_GT(semver::compare_precedence(v(chain[i].get<std::string>()), v(chain[i - 1].get<std::string>())), 0) << chain[i];
        }
    for (const auto& pair : data()["greater"]) {
        const auto a = v(pair[0].get<std::string>()), b = v(pair[1].get<std::string>());
        EXPECT_GT(semver::compare_precedence(a, b), 0) << pair;
        // Precedence is decided first, so whatever build metadata these pairs carry cannot turn
        // the result round.
        EXPECT_GT(semver::compare_with_build(a, b), 0) << pair;
    }
    for (const auto& pair : data()["equal_precedence"])
        EXPECT_EQ(semver::compare_precedence(v(pair[0].get<std::string>()), v(pair[1].get<std::string>())), 0) << pair;
}

// The updater's rule: build metadata decides once precedence is equal.
TEST(Semver, BuildMetadataBreaksTies) {
    struct Case { const char* lower; const char* higher; };
    const Case cases[] = {
        {"0.1.5532", "0.1.5532+1"},          // absent ranks lowest
        {"1.2.3+2", "1.2.3+10"},             // numerically
        {"1.2.3+10", "1.2.3+a"},             // digits below the others
        {"1.2.3+B", "1.2.3+a"},              // ASCII order
        {"1.2.3+build", "1.2.3+otherbuild"},
        {"1.2.3+a", "1.2.3+a.0"},            // shorter list ranks lower
        {"1.2.3-beta+zzz", "1.2.3-beta.1+a"},  // precedence first
        {"0.1.5532-beta+9", "0.1.5532"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(semver::compare_with_build(v(c.lower), v(c.higher)), 0) << c.lower << " < " << c.higher;
        EXPECT_GT(semver::compare_with_build(v(c.higher), v(c.lower)), 0) << c.higher << " > " << c.lower;
    }
    // Leading zeros are legal in build metadata and do not count: both sides reduce to `7`.
    EXPECT_EQ(semver::compare_with_build(v("1.2.3+007"), v("1.2.3+7")), 0);
    EXPECT_EQ(semver::compare_with_build(v("0.1.5532"), v("0.1.5532")), 0);
}

}  // namespace
