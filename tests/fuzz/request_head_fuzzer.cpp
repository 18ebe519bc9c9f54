// The request-head parser: whatever the bytes, a head is complete, still
// incomplete, or refused with a reason; a complete head's fields are views
// inside the input that obey the rules the server relies on; resuming after
// a partial read gives the same result as parsing at once.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "httpserver/protocol/request_parser.h"

using namespace dirserve::http;
using dirserve::equalsIgnoreCase;
using dirserve::fuzz::viewInside;

namespace {

bool isCtl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

void checkComplete(std::string_view in, const HeadParse& p, const RequestHead& head,
                   const std::vector<HeaderField>& headers) {
    FUZZ_CHECK(p.fault == HeadFault::none);
    FUZZ_CHECK(p.consumed >= 4 && p.consumed <= in.size());
    FUZZ_CHECK(in[p.consumed - 1] == '\n');
    std::string_view taken = in.substr(0, p.consumed);
    for (std::string_view v : {head.method, head.target, head.rawPath, head.rawQuery}) {
        FUZZ_CHECK(viewInside(v, taken));
    }
    FUZZ_CHECK(!head.method.empty() && !head.target.empty());
    for (char c : head.target) {
        FUZZ_CHECK(!isCtl(c) && c != ' ');
    }
    FUZZ_CHECK(head.versionMajor == 1 || (head.versionMajor == 2 && head.versionMinor == 0 &&
                                          head.method == "PRI" && head.target == "*"));
    bool host = false;
    for (const HeaderField& h : headers) {
        FUZZ_CHECK(viewInside(h.name, taken) && viewInside(h.value, taken));
        FUZZ_CHECK(!h.name.empty());
        for (char c : h.name) {
            FUZZ_CHECK(!isCtl(c) && c != ' ' && c != ':');
        }
        for (char c : h.value) {
            FUZZ_CHECK(!isCtl(c) || c == '\t');
        }
        if (!h.value.empty()) {
            FUZZ_CHECK(h.value.front() != ' ' && h.value.front() != '\t');
            FUZZ_CHECK(h.value.back() != ' ' && h.value.back() != '\t');
        }
        host = host || equalsIgnoreCase(h.name, "Host");
    }
    if (head.atLeastHttp11() && !head.preface && head.method != "CONNECT") {
        FUZZ_CHECK(host);
    }
    if (head.preface) {
        FUZZ_CHECK(headers.empty());
    }
    if (head.body == BodyFraming::chunked) {
        FUZZ_CHECK(head.contentLength == 0 && head.atLeastHttp11());
    }
    if (head.body == BodyFraming::contentLength) {
        FUZZ_CHECK(head.contentLength > 0);
    }
    FUZZ_CHECK(!(head.expectContinue && head.expectOther));
    // Every escape of an accepted path is well formed, so decoding shrinks
    // the path by exactly two bytes per "%".
    std::string decoded;
    appendDecodedPath(head.rawPath, decoded);
    std::size_t percents = 0;
    for (char c : head.rawPath) {
        percents += c == '%' ? 1 : 0;
    }
    FUZZ_CHECK(decoded.size() + 2 * percents == head.rawPath.size());
    // A path said to hold no escape decodes to itself.
    FUZZ_CHECK(head.pathEscaped || decoded == head.rawPath);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks whether leading line breaks may be skipped (the
    // state after a POST) and where the input is split for the resume check.
    const bool skip = (data[0] & 1) != 0;
    std::string_view in = dirserve::fuzz::asText(data + 1, size - 1);
    RequestHead head;
    std::vector<HeaderField> headers;
    HeadParse p = parseRequestHead(in, skip, head, headers);
    switch (p.status) {
    case HeadStatus::complete:
        checkComplete(in, p, head, headers);
        break;
    case HeadStatus::malformed:
        FUZZ_CHECK(p.fault != HeadFault::none);
        break;
    case HeadStatus::incomplete:
        FUZZ_CHECK(p.fault == HeadFault::none);
        FUZZ_CHECK(p.resumeAt <= in.size());
        FUZZ_CHECK(in.size() <= kMaxRequestHeadBytes + 4);
        break;
    }

    // The same bytes arriving in two reads.
    std::size_t split = in.empty() ? 0 : (static_cast<std::size_t>(data[0]) >> 1) % in.size();
    RequestHead partHead;
    std::vector<HeaderField> partHeaders;
    HeadParse first = parseRequestHead(in.substr(0, split), skip, partHead, partHeaders);
    if (first.status == HeadStatus::incomplete) {
        HeadParse again = parseRequestHead(in, skip, partHead, partHeaders, first.resumeAt);
        FUZZ_CHECK(again.status == p.status);
        FUZZ_CHECK(again.fault == p.fault);
        FUZZ_CHECK(again.consumed == p.consumed);
        FUZZ_CHECK(partHeaders.size() == headers.size());
    }
    return 0;
}
