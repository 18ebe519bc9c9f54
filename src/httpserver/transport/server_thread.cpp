/*
 * Creates a thread whose signal mask is already set when it begins to run.
 */
#include "httpserver/transport/server_thread.h"

#include <signal.h>

namespace dirserve::http {

bool startServerThread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stackSize) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        return false;
    }
    ::pthread_attr_setstacksize(&attr, stackSize);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    // A new thread inherits its creator's mask, so blocking beforehand leaves no moment when it
    // could take these signals. The caller's mask is restored afterwards.
    int rc = ::pthread_create(&thread, &attr, body, arg);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    return rc == 0;
}

} // namespace dirserve::http
