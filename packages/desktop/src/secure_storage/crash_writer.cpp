// Test helper: writes an endless stream of values through the engine and the
// real keychain, and reports each finished write on stdout ("KEY SEQ"), until
// it is killed. keyring_store_test kills it at random points.
//
// Usage: secure_storage_crash_writer SERVICE FIRST_SEQ KEY...
#include <cstdio>
#include <string>

#include "packages/desktop/src/secure_storage/crash_values.hpp"
#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: secure_storage_crash_writer SERVICE FIRST_SEQ KEY...\n", stderr);
        return 2;
    }
    secure_storage::KeyringStore store(argv[1]);
    for (unsigned long seq = std::stoul(argv[2]);; ++seq) {
        for (int k = 3; k < argc; ++k) {
            const std::string value = secure_storage::crash_value(argv[k], seq);
            auto written = secure_storage::write(
                store, argv[k], {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
            if (!written) {
                std::fprintf(stderr, "write failed: %s\n", written.error().text.c_str());
                return 1;
            }
            std::printf("%s %lu\n", argv[k], seq);
            std::fflush(stdout);
        }
    }
}
