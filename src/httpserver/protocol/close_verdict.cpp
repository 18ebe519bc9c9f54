#include "httpserver/protocol/close_verdict.h"

namespace dirserve::http {

CloseVerdict closeVerdict(const AfterReplyFacts& facts) {
    if (!facts.close && !facts.lengthWrong) {
        return CloseVerdict::keepAlive;
    }
    if (facts.closeSilently) {
        return CloseVerdict::closeSilently;
    }
    // A client that asked for the close and sent nothing more cannot be
    // hurt by a reset: it is closed at once.
    if (facts.clientDone && !facts.inputLeft) {
        return CloseVerdict::closeNow;
    }
    return CloseVerdict::lingerDraining;
}

} // namespace dirserve::http
