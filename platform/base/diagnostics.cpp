/*
 * Puts the text and its line feed into one buffer before writing to standard error; a fatal error
 * reports through the same function before ending the process.
 */
#include "platform/base/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace base {

void write_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const char* data = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void fatal(std::string_view message) {
    write_line(std::string("fatal error: ").append(message));
    // Ends at once, running no atexit handlers or static destructors.
    std::_Exit(101);
}

}  // namespace base
