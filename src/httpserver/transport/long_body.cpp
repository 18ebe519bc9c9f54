#include "httpserver/transport/long_body.h"

#include <utility>

#include "httpserver/transport/turn_runner.h"

namespace dirserve::http {

AwayBody::Step LongBody::send() {
    output_.beginTurn(socket_, kBytesPerTurn);
    sent_ = output_.send();
    switch (sent_) {
    case OutputQueue::Sent::blocked:
        return Step::writable;
    case OutputQueue::Sent::paused:
        return Step::again;
    case OutputQueue::Sent::all:
    case OutputQueue::Sent::failed:
        break;
    }
    return Step::over;
}

void LongBody::finished(std::unique_ptr<AwayBody> self) {
    self.release(); // this body, owned from here on as the loop's job
    handBack(std::unique_ptr<LoopJob>(this));
}

ConnectionWait LongBody::resume(TurnRunner& turns, ConnectionHost& host) {
    return turns.resumeFromSender(*this, host);
}

} // namespace dirserve::http
