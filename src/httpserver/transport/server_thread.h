// The server's own threads: its loops and the threads of its work pool.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace dirserve::http {

// Starts a joinable thread running body(arg) on a stack of stackSize bytes,
// with SIGPIPE and the stop signals blocked: a failed sendfile(2) raises
// SIGPIPE on its thread, and the stop signals belong to the launcher. False
// when it could not be started.
bool startServerThread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stackSize);

} // namespace dirserve::http
