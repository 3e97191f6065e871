// The permission model: what the plug-ins define (catalogue) and what the page
// is granted (resolved grants). Both are plain records built once at start-up
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/acl/glob.hpp"

namespace framework::acl {

// One scope value, as a plug-in defines it; the authority passes them on, it
// does not interpret them.
using ScopeValue = nlohmann::json;

struct Permission {
    std::string identifier;                 // bare, no colon
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::string> description;
    std::optional<std::uint64_t> version;   // positive when present
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // bare (same manifest) or composed identifiers, order kept
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key ("core", "core:window", "shell", ...) to manifest.
using Catalogue = std::map<std::string, Manifest, std::less<>>;

struct LocalContext {
    friend bool operator==(const LocalContext&, const LocalContext&) = default;
};
struct RemoteContext {
    Pattern url;  // matched against the page's address
    friend bool operator==(const RemoteContext&, const RemoteContext&) = default;
};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct Grant {
    GrantContext context = LocalContext{};
    std::vector<Pattern> windows;
    std::vector<Pattern> webviews;
    std::optional<std::uint64_t> scope;  // key into ResolvedGrants::command_scopes
    friend bool operator==(const Grant&, const Grant&) = default;
};

// Command key ("plugin:<plugin>|<command>", or a bare application command) to
// its grants, never an empty list.
using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct ResolvedScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

struct ResolvedGrants {
    GrantTable allowed;
    GrantTable denied;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    std::map<std::string, ResolvedScope, std::less<>> global_scopes;  // plug-in name to scope
    // When off, commands without the "plugin:" prefix pass from local pages
    // without a grant.
    bool application_command_check = false;
};

}  // namespace framework::acl
