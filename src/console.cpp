#include "console.h"

#include <cerrno>
#include <string>

namespace dirserve::launcher {

void printText(std::string_view text, int fd) {
    // Only an interruption before anything was written is retried; whatever
    // else happens to the message is dropped, as console failures are.
    while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

void printLine(std::string_view text, int fd) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    printText(line, fd);
}

} // namespace dirserve::launcher
