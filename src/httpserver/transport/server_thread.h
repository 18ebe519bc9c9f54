// The server's own threads: its loops and the threads of its work pool, and
// how the heap they share is kept.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace dirserve::http {

// Starts a joinable thread running body(arg) on a stack of stackSize bytes,
// with SIGPIPE and the stop signals blocked: a failed sendfile(2) raises
// SIGPIPE on its thread, and the stop signals belong to the launcher. False
// when it could not be started.
bool startServerThread(pthread_t& thread, void* (*body)(void*), void* arg, std::size_t stackSize);

// Has every thread of the process allocate from one heap, before the
// server's threads start. The server's threads allocate little per request
// (nothing for a plain file), but a long reply such as a big listing takes
// megabytes on a pool thread, which another thread frees: with a heap per
// thread, each pool thread's heap keeps what its last long reply freed (up
// to twice the largest block freed, as the allocator's thresholds rise), so
// that what stays resident grows with the number of threads that ever did
// such work. With one heap the next reply reuses that memory, and
// releaseFreeMemory can give it back.
void shareOneHeap();

// Gives the heap's free memory back to the system, for a thread that ends
// for want of work: the long replies it made are done. Takes the heap's
// lock for as long as it walks the free blocks, well under a millisecond.
void releaseFreeMemory();

} // namespace dirserve::http
