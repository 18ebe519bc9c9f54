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
    // A new thread inherits its creator's mask, so blocking beforehand leaves no moment when it
    // could take these signals. The caller's mask is restored afterwards.
    int rc = ::pthread_create(&thread, &attr, body, arg);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attr);
    return rc == 0;
}

void fixHeapThresholds() {
    // Measured with 16 connections asking for two ranges of a 64 KiB file,
    // 16 for the whole file, then a 10,000-entry listing on 4 connections
    // twice, 3 s each, resident from 1.6 MB idle: with the rising thresholds
    // 3.8 to 4.2 MB after the listings, fixed at 1 MiB 3.0 MB, at 4 per cent
    // fewer listings and as many of the others. Fixed at 256 KiB: 2.4 MB, 12
    // per cent fewer listings (each big block is mapped and faulted in
    // anew). One heap for every thread instead (M_ARENA_MAX 1): 1.8 MB
    // once trimmed, but a quarter fewer range replies, the loops waiting for
    // its lock.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

} // namespace dirserve::http
