#include "platform/base/json.hpp"

namespace base {

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) {
        return fail("the JSON text is " + std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(max_bytes) + " allowed");
    }
    // The parser and the value's destruction are iterative; only what is
    // built may be deep, so depth is refused while parsing, before any
    // recursive walk can see it. Leaving the parse at once keeps a long run
    // of "[" from growing the parser's stacks.
    struct TooDeep {};
    auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        if ((event == E::object_start || event == E::array_start) && static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/true);
    } catch (const TooDeep&) {
        return fail("the JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("the JSON text is not valid: ") + e.what());
    }
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
