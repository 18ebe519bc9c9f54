// Console messages: each one leaves in a single write.
#pragma once

#include <unistd.h>

#include <string_view>

namespace dirserve::launcher {

// Writes text to fd with one write(2). A failed or short write is not
// reported; a write to a pipe whose reader has gone raises SIGPIPE as usual.
void printText(std::string_view text, int fd = STDOUT_FILENO);

// The same with a line break added, still in one write.
void printLine(std::string_view text, int fd = STDOUT_FILENO);

} // namespace dirserve::launcher
