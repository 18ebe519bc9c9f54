// "Range" values: every range yielded lies inside the content, an empty
// element changes nothing, and the multipart layout and Content-Range texts
// can be computed for whatever list comes out.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "fileservice/byte_ranges.h"
#include "fuzz_check.h"

using namespace dirserve::fileservice;

namespace {

bool sameResult(const RangeParseResult& a, const RangeParseResult& b) {
    return a.status == b.status && (a.status != RangeParseStatus::ok || a.ranges == b.ranges);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    // The first 9 bytes choose the content size: small, medium, any, or the
    // largest a file can have.
    std::uint64_t bits = 0;
    std::memcpy(&bits, data + 1, 8);
    const std::int64_t any = static_cast<std::int64_t>(bits >> 1);
    std::int64_t contentSize = 0;
    switch (data[0] % 4) {
    case 0:
        contentSize = any % 16;
        break;
    case 1:
        contentSize = any % 100000;
        break;
    case 2:
        contentSize = any;
        break;
    default:
        contentSize = std::numeric_limits<std::int64_t>::max();
        break;
    }
    std::string_view text = dirserve::fuzz::asText(data + 9, size - 9);

    RangeParseResult r = parseRangeHeader(text, contentSize);
    if (r.status == RangeParseStatus::ok) {
        for (const ByteRange& range : r.ranges) {
            FUZZ_CHECK(range.start >= 0 && range.start < contentSize);
            FUZZ_CHECK(range.length >= 1 && range.length <= contentSize - range.start);
            char out[kMaxContentRangeLength];
            std::size_t n = formatContentRange(range, contentSize, out);
            char expect[96];
            int m = std::snprintf(expect, sizeof expect, "bytes %" PRId64 "-%" PRId64 "/%" PRId64,
                                  range.start, range.start + range.length - 1, contentSize);
            FUZZ_CHECK(n <= kMaxContentRangeLength);
            FUZZ_CHECK(std::string_view(out, n) ==
                       std::string_view(expect, static_cast<std::size_t>(m)));
        }
        if (r.ranges.size() > 1) {
            auto length = byteRangesBodyLength(r.ranges, "text/plain; charset=utf-8", contentSize);
            if (length) {
                // The parts' bytes plus their framing, so more than the bytes.
                std::int64_t bytes = 0;
                for (const ByteRange& range : r.ranges) {
                    bytes += range.length;
                }
                FUZZ_CHECK(*length > bytes);
            }
        }
    } else {
        FUZZ_CHECK(r.status == RangeParseStatus::invalid ||
                   r.status == RangeParseStatus::noOverlap);
    }
    // An empty element, or blanks around one, is skipped.
    if (text.starts_with("bytes=")) {
        FUZZ_CHECK(sameResult(parseRangeHeader(std::string(text) + ",", contentSize), r));
        FUZZ_CHECK(sameResult(parseRangeHeader(std::string(text) + ", \t", contentSize), r));
    }
    return 0;
}
