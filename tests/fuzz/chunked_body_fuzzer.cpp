// The chunked request-body decoder: fed at once or in pieces, it reaches the
// same end with the same count of body bytes, and never claims more input
// than it was given.
#include <algorithm>

#include "fuzz_check.h"
#include "httpserver/protocol/chunked_body.h"

using dirserve::http::ChunkedBodyDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 7;
    std::string_view in = dirserve::fuzz::asText(data + 1, size - 1);

    ChunkedBodyDecoder whole;
    ChunkedBodyDecoder::Step all = whole.feed(in);
    FUZZ_CHECK(all.consumed <= in.size());
    FUZZ_CHECK(all.dataBytes <= all.consumed);
    FUZZ_CHECK(!(whole.done() && whole.failed()));
    if (!whole.done() && !whole.failed()) {
        FUZZ_CHECK(all.consumed == in.size());
    }

    ChunkedBodyDecoder pieces;
    std::size_t consumed = 0;
    std::size_t dataBytes = 0;
    for (std::size_t at = 0; at < in.size() && !pieces.done() && !pieces.failed();) {
        std::string_view part = in.substr(at, std::min(piece, in.size() - at));
        ChunkedBodyDecoder::Step s = pieces.feed(part);
        FUZZ_CHECK(s.consumed <= part.size() && s.dataBytes <= s.consumed);
        if (!pieces.done() && !pieces.failed()) {
            FUZZ_CHECK(s.consumed == part.size());
        }
        consumed += s.consumed;
        dataBytes += s.dataBytes;
        at += part.size();
    }
    FUZZ_CHECK(pieces.done() == whole.done());
    FUZZ_CHECK(pieces.failed() == whole.failed());
    if (whole.done()) {
        FUZZ_CHECK(consumed == all.consumed);
        FUZZ_CHECK(dataBytes == all.dataBytes);
    }
    return 0;
}
