// The permission authority: admits or refuses each command invocation of a
// page before any handler runs. Built once from the catalogue and the resolved
// grants; read-only afterwards, so concurrent calls need no lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/framework/acl/model.hpp"

namespace framework::acl {

// Where the invoking page comes from: one of the application's own pages
// (local) or any other address (remote, with that address).
struct PageOrigin {
    bool local = false;  // a forgotten field refuses rather than admits
    std::string url;  // remote pages only
};

inline constexpr std::string_view kRefusalPrefix = "Command ";
inline constexpr std::string_view kRefusalSuffix = " not allowed by ACL";

class Authority {
public:
    Authority(Catalogue catalogue, ResolvedGrants grants);

    // Admits the invocation, or fails with "Command <name> not allowed by ACL".
    [[nodiscard]] base::Result<void> resolve_access(std::string_view command, std::string_view window_label,
                                                    std::string_view webview_label,
                                                    const PageOrigin& origin) const;

    const Catalogue& catalogue() const { return catalogue_; }
    const ResolvedGrants& grants() const { return grants_; }

private:
    Catalogue catalogue_;
    ResolvedGrants grants_;
};

}  // namespace framework::acl
