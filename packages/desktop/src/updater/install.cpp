#include "packages/desktop/src/updater/install.hpp"

namespace updater {

runtime::Task<base::Result<void>> install_latest(framework::AppHandle) {
    co_return base::fail("updates are not available in this build");
}

}  // namespace updater
