/*
 * Runs the key and signature readers and the verifier over files in the test-data directory,
 * taking the expected outcomes from cases.json. A case reads the key, then the signature, then
 * verifies the data, and a refusal must carry the recorded message. Other tests alter single lines
 * of good files to check that the readers refuse them.
 */
#include "platform/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

std::string read(const std::string& name) {
    // Binary mode keeps the bytes as they are on disk, since a signature covers exact bytes. A
    // file that cannot be opened reads as empty text.
    std::ifstream in(std::string(QV_MINISIGN_TESTDATA "/") + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A view only: the string must outlive it, so callers pass a named string.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Our key-id text is the tool's without the file name and on one line.
std::string expected_text(std::string message) {
    // 22 is the length of the searched text, leading space included, so the two must change
    // together.
    if (auto pos = message.find(" in app.tar.gz.minisig"); pos != std::string::npos) message.erase(pos, 22);
    if (auto pos = message.find('\n'); pos != std::string::npos) message[pos] = ' ';
    return message;
}

TEST(Minisign, CasesMadeWithTheReferenceTool) {
    const auto cases = nlohmann::json::parse(read("cases.json"));
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto key = minisign::parse_public_key(read(c["pubkey"]));
        ASSERT_TRUE(key) << key.error().text;
        auto sig = minisign::parse_signature(read(c["signature"]));
        ASSERT_TRUE(sig) << sig.error().text;
        const std::string data = read(c["file"]);
        // A case without "flags" gets the empty default, so the prehashed form is demanded only
        // where the case says "-H".
        minisign::VerifyOptions options{.require_prehashed = c.value("flags", "") == "-H"};
        auto result = minisign::verify(*key, *sig, bytes(data), options);
        if (c["valid"].get<bool>()) {
            EXPECT_TRUE(result) << result.error().text;
            EXPECT_EQ(sig->trusted_comment, c["trusted_comment"].get<std::string>());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, expected_text(c["minisign_message"]));
        }
    }
}

TEST(Minisign, ReadsKeyLineAloneAndKeyIdAsTheToolPrintsIt) {
    const std::string file = read("minisign.pub");
    auto key = minisign::parse_public_key(file.substr(file.find('\n') + 1));
    ASSERT_TRUE(key) << key.error().text;
    // Little-endian order puts the id's last byte, 9E, first in the text and its first byte, 58,
    // last.
    EXPECT_EQ(minisign::key_id_hex(key->key_id), "9E99611FF7099F58");
    auto sig = minisign::parse_signature(read("app.tar.gz.legacy.minisig"));
    ASSERT_TRUE(sig);
    EXPECT_FALSE(sig->prehashed);
}

TEST(Minisign, RefusesMalformedInput) {
    const std::string pub = read("minisign.pub");
    const std::string sig = read("app.tar.gz.minisig");
    auto replace_line = [](std::string text, int index, std::string line) {
        size_t start = 0;
        for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        // The newline itself stays, so the number of lines does not change; index 0 is the first
        // line.
        text.replace(start, text.find('\n', start) - start, line);
        return text;
    };
    // In the "too short" case 52 Base64 characters give 39 bytes, while a key line needs 42: 2 for
    // the algorithm, 8 for the key id and 32 for the key.
    const std::string bad_keys[] = {
        "",
        "untrusted comment: x\n",
        replace_line(pub, 1, "RWRYnwn3H2GZnoB/7j0CLT87qhzkHvihliwQ1kpLOeq/hOvLRfepUv0"),   // not padded Base64
        replace_line(pub, 1, "RWRYnwn3H2GZnoB/7j0CLT87qhzkHvihliwQ1kpLOeq/hOvLRfep"),      // too short
        replace_line(pub, 1, "UkRYnwn3H2GZnoB/7j0CLT87qhzkHvihliwQ1kpLOeq/hOvLRfepUv09"),  // algorithm "RD"
        "comment without prefix\n" + pub.substr(pub.find('\n') + 1),
    };
    for (const auto& k : bad_keys) EXPECT_FALSE(minisign::parse_public_key(k)) << k;
    const std::string bad_sigs[] = {
        "",
        pub,
        replace_line(sig, 1, "RURYnwn3H2GZnnlVlZ3ukBAsF4E603TjlxSmaiql5dg1TJPwb5E8tv0Mkh/f1mfOSq2QP4i5kyXp99t4Cd+9x+zTTYKkNdIztA8"),
        replace_line(sig, 2, "timestamp:1700000000"),
        replace_line(sig, 3, "wP0oj+qkp2GebtmaZxZqUUJl2yHAsBbtzRA0uILVCjqD68Bf"),
        sig + "extra line\n",
    };
    for (const auto& s : bad_sigs) EXPECT_FALSE(minisign::parse_signature(s)) << s;
}

}  // namespace
