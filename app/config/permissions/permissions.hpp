// The fixed permission data of the program: the catalogue of what the plug-ins
// define and the grants of the page drawn from it. Both are built afresh on
// each call and handed whole to the permission authority.
#pragma once

#include "platform/framework/acl/model.hpp"

namespace config {

// 13 manifests, 382 permissions.
[[nodiscard]] framework::acl::Catalogue permission_catalogue();

// 111 command keys for local pages in the window "main", drawn from
// `catalogue`; nothing denied, no scopes, application-command check off.
[[nodiscard]] framework::acl::ResolvedGrants resolved_grants(const framework::acl::Catalogue& catalogue);

}  // namespace config
