// The server's own threads: its loops and the threads of its work pool, and
// how the memory they free is given back.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace dirserve::http {

// Starts a joinable thread running body(arg) on a stack of stackSize bytes,
// with SIGPIPE and the stop signals blocked: a failed sendfile(2) raises
// SIGPIPE on its thread, and the stop signals belong to the launcher. False
// when it could not be started.
bool startServerThread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stackSize);

// Fixes the allocator's thresholds, before the server's threads start. By
// default they rise with the largest block freed: after a long reply such
// as a big listing (blocks of half a megabyte and more, made on a pool
// thread), the heap of each thread that made one keeps up to twice that
// much free at its top for good, so that what stays resident grows with the
// number of threads that ever did such work. Fixed, a heap gives back what
// it has free at its top beyond 128 KiB, and blocks of 1 MiB or more are
// mapped of their own.
void fixHeapThresholds();

// Gives the free memory inside the heaps back to the system, for a thread
// that ends for want of work: the long replies it made are done. Takes each
// heap's lock for as long as it walks its free blocks, well under a
// millisecond.
void releaseFreeMemory();

} // namespace dirserve::http
