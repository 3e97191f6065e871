#include "packages/desktop/src/shell/router.hpp"

#include "packages/desktop/src/shell/commands.hpp"

namespace shell {

namespace {

// One command name per length, so a name is declined after a length test and
// at most one comparison.
std::string_view claimed_name_of_length(size_t length) {
    switch (length) {
        case kSecureStorageRead.size(): return kSecureStorageRead;
        case kSecureStorageWrite.size(): return kSecureStorageWrite;
        case kSecureStorageDelete.size(): return kSecureStorageDelete;
        case kDesktopUpdateInstall.size(): return kDesktopUpdateInstall;
        default: return {};
    }
}

static_assert(kSecureStorageRead.size() == 19 && kSecureStorageWrite.size() == 20 &&
              kSecureStorageDelete.size() == 21 && kDesktopUpdateInstall.size() == 22);

}  // namespace

bool drosk_handler(const framework::AppHandle& app, framework::Invocation& invocation) {
    framework::CommandWork work;
    const std::string& name = invocation.command;
    if (name == kSecureStorageRead) work = commands::secure_storage_read;
    else if (name == kSecureStorageWrite) work = commands::secure_storage_write;
    else if (name == kSecureStorageDelete) work = commands::secure_storage_delete;
    else if (name == kDesktopUpdateInstall) work = commands::desktop_update_install;
    else return false;
    // The task answers the page later; nobody waits for it or cancels it.
    (void)framework::respond_async(app, std::move(invocation), std::move(work));
    return true;
}

framework::InvokeHandler invoke_handler(framework::InvokeHandler own) {
    return [own = std::move(own)](const framework::AppHandle& app, framework::Invocation& invocation) {
        std::string_view claimed = claimed_name_of_length(invocation.command.size());
        if (!claimed.empty() && invocation.command == claimed) return drosk_handler(app, invocation);
        return own(app, invocation);
    };
}

}  // namespace shell
