// HTTP dates: a date that parses formats back to a text that parses to the
// same second, and every second of a four-digit year survives a round trip
// through the formatter and the parser.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "httpserver/protocol/http_date.h"

using namespace dirserve;

namespace {

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 GMT.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::asText(data, size);
    auto parsed = http::parseHttpDate(text);
    if (parsed) {
        std::int64_t t = parsed.value();
        FUZZ_CHECK(t >= kFirstSecond && t <= kLastSecond);
        std::string formatted = http::formatHttpDate(t);
        FUZZ_CHECK(formatted.size() == 29);
        auto back = http::parseHttpDate(formatted);
        FUZZ_CHECK(back && back.value() == t);
    }
    if (size >= 8) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, data, 8);
        const std::uint64_t span = static_cast<std::uint64_t>(kLastSecond - kFirstSecond) + 1;
        std::int64_t t = kFirstSecond + static_cast<std::int64_t>(bits % span);
        char out[http::kMaxHttpDateLength];
        std::size_t n = http::formatHttpDate(t, out);
        FUZZ_CHECK(n == 29);
        auto back = http::parseHttpDate(std::string_view(out, n));
        FUZZ_CHECK(back && back.value() == t);
    }
    return 0;
}
