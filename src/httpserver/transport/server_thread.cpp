#include "httpserver/transport/server_thread.h"

#include <malloc.h>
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
    int rc = ::pthread_create(&thread, &attr, body, arg);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    return rc == 0;
}

void shareOneHeap() {
    // Measured with a 10,000-entry listing on 4 connections, 3 times 3 s, then
    // 1,024 keep-alive connections: resident 1.6 MB idle, 4.4 to 5.4 MB after
    // the listings and 4.8 to 5.7 MB after the connections with a heap per
    // thread; with one heap 3.0 to 4.1 MB after the listings, 1.8 MB once
    // trimmed and 2.2 MB after the connections, at the same request rates.
    ::mallopt(M_ARENA_MAX, 1);
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

} // namespace dirserve::http
