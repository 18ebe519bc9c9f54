// Work for one connection done away from its loop (a reply produced on the
// work pool, a long body sent by a body sender) as the loop sees it: the
// inbox it is handed back to once it is done, the link that hands it back
// without memory, and how the loop goes on with the connection then.
#pragma once

#include <memory>

#include "httpserver/transport/connection.h"
#include "httpserver/transport/connection_host.h"

namespace dirserve::http {

class LoopJob;
class TurnRunner;

// Where a finished job goes back to: its connection's loop.
class JobInbox {
  public:
    // Takes job back; from any thread. Needs no memory (see
    // LoopJob::nextDone), so it never fails.
    virtual void post(std::unique_ptr<LoopJob> job) noexcept = 0;

  protected:
    ~JobInbox() = default;
};

// A job is started only once its connection is out of its loop's epoll set,
// and the connection is not closed before the job is back: the job never
// outlives its record. Meanwhile the job alone touches what it was lent of
// the connection.
class LoopJob {
  public:
    LoopJob(JobInbox& inbox, Connection& conn) noexcept : inbox_(inbox), conn_(conn) {}
    virtual ~LoopJob() = default;
    LoopJob(const LoopJob&) = delete;
    LoopJob& operator=(const LoopJob&) = delete;

    Connection& connection() const { return conn_; }

    // Goes on with the connection on its loop, host, with what the job did.
    virtual ConnectionWait resume(TurnRunner& turns, ConnectionHost& host) = 0;

    // The job's link in its loop's list of finished jobs.
    LoopJob* nextDone = nullptr;

  protected:
    // Hands the job back to its loop; self is this job.
    void handBack(std::unique_ptr<LoopJob> self) noexcept { inbox_.post(std::move(self)); }

  private:
    JobInbox& inbox_;
    Connection& conn_;
};

} // namespace dirserve::http
