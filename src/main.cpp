// dirserve: serves the working directory over HTTP on the first free port from
// 8000, opens it in the browser, and stops gracefully on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "browser_opener.h"
#include "console.h"
#include "descriptor_limit.h"
#include "enter_wait.h"
#include "fileservice/file_service.h"
#include "httpserver/http_server.h"
#include "port_search.h"
#include "standard_streams.h"
#include "stop_signals.h"

namespace {

using namespace dirserve;
using namespace dirserve::launcher;

constexpr int kStartPort = 8000;
constexpr std::chrono::seconds kShutdownGrace{5};

void runServerTask(http::Server& server, int port) {
    // The socket listens before the banner names its port, so a client that
    // connects on reading it is not refused. A failure to listen is reported
    // by serve, after the banner, as it would be without this step.
    (void)server.listen();
    printText("Starting server on http://localhost:" + std::to_string(port) + "\n");
    printLine("Press Ctrl+C to stop the server, or close this window");
    printLine("---");
    std::optional<Error> failure = server.serve();
    if (failure) {
        // A console write to a closed pipe must still end the process, whatever
        // the serving code did to this thread's mask.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        printText("Server error: " + failure->message() + "\n");
    }
}

} // namespace

int main() {
    // Before anything else opens a descriptor: one on a closed standard stream
    // would take console text to a client, or a client's bytes to the console.
    // Should that fail there is no console to say so on; the program goes on.
    (void)openClosedStandardStreams();
    // Before the first socket: each client holds a descriptor. The opener is
    // started with the limit we were given.
    std::optional<rlimit> startedWith = raiseOpenFileLimit();
    Result<int> found = findFreePort(kStartPort);
    if (!found.ok()) {
        printText("Error finding free port: " + found.error().message() + "\n");
        printLine("Press Enter to exit...");
        waitForEnter();
        return 1;
    }
    int port = found.value();

    // Registered before the server is built, so that every thread it may
    // create inherits the blocked stop signals and only the watcher takes them.
    StopSignals stopSignals = StopSignals::start();
    fileservice::FileService handler("./");
    http::Server server(":" + std::to_string(port), handler);
    std::thread(runServerTask, std::ref(server), port).detach();
    std::thread(runBrowserTask, port, startedWith).detach();

    stopSignals.wait();
    printText("\nShutting down server...\n");
    Result<void> stopped = server.shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
    if (!stopped.ok()) {
        printText("Server forced to shutdown: " + stopped.error().message() + "\n");
    } else {
        printLine("Server stopped gracefully");
    }
    // The serving task, a browser task still asleep and open connections end
    // with the process; nothing is torn down under them.
    ::_exit(0);
}
