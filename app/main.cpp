// The process entry: start-up and nothing else; the command line is not read.
#include <unistd.h>

#include <cstdio>

#include "app/startup.hpp"

int main() {
    int code = app::run();
    std::fflush(nullptr);
    // Runtime tasks may still hold the application (a suspended update
    // attempt); end without waiting for them or running static destructors.
    _exit(code);
}
