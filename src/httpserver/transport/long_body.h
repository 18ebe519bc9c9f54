// The owner of a connection's long body while a body sender sends it away
// from the connection's loop: made by the loop's turn runner, which lends it
// the connection's output queue and socket, called by the sender a turn's
// budget at a time, and handed back to the loop with what its last send came
// to once the body is out, the connection has failed, or no sender could
// watch the socket.
#pragma once

#include <memory>

#include "httpserver/transport/body_senders.h"
#include "httpserver/transport/connection.h"
#include "httpserver/transport/loop_job.h"
#include "httpserver/transport/output_queue.h"

namespace dirserve::http {

class LongBody final : public LoopJob, public AwayBody {
  public:
    // output and socket are conn's; from now on only this body touches them,
    // until it is back on conn's loop (see TurnRunner::handOverLongBody).
    LongBody(JobInbox& inbox, Connection& conn, OutputQueue& output, int socket) noexcept
        : LoopJob(inbox, conn), output_(output), socket_(socket) {}

    int socket() const override { return socket_; }
    // Sends one turn's budget of the body, without waiting.
    Step send() override;
    void finished(std::unique_ptr<AwayBody> self) override;

    // What the last send came to; blocked until one has been made (the
    // socket is then to be watched from the loop).
    OutputQueue::Sent sent() const { return sent_; }

    ConnectionWait resume(TurnRunner& turns, ConnectionHost& host) override;

  private:
    OutputQueue& output_;
    const int socket_;
    OutputQueue::Sent sent_ = OutputQueue::Sent::blocked;
};

} // namespace dirserve::http
