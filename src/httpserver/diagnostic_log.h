// The server's diagnostic lines: each preceded by the local date and time
// ("2026/12/20 01:53:01 ") and written with one write.
#pragma once

#include <string_view>

namespace dirserve::http {

class DiagnosticLog {
  public:
    explicit DiagnosticLog(int fd = 2) : fd_(fd) {}

    // Writes the prefix, the text and a line break when the text lacks one.
    void write(std::string_view text) const;

  private:
    int fd_;
};

} // namespace dirserve::http
