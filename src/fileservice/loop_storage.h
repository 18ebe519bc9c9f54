// The file system calls the file service makes on a connections' loop, where
// nothing may wait: each completes from what the kernel holds in memory, or
// says that it would have to wait (for a disk, a network share, a user-space
// file system) so that the request is handed to a thread that may. And the
// test of whether a file system is one whose every call may wait.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"

namespace dirserve::fileservice {

// What an open made without waiting came to.
struct QuickOpen {
    UniqueFd fd;           // the file, when it opened
    int error = 0;         // the open's errno when it failed for a reason of the file's own
    bool wouldWait = false; // it could not be done without waiting: neither fd nor error
};

// Opens path (relative to the working directory) read-only, close-on-exec,
// without blocking on a named pipe and without taking a terminal, as the file
// service's every open does, but only from the kernel's name cache and only
// on the working directory's own mount: a name not looked up lately, or one
// whose path crosses into another mount (a share or a disk mounted beneath
// the root, or reached through a link), would wait. A failure other than
// missing (ENOENT), refused (EACCES) or out of descriptors or memory counts
// as a wait as well, so that the thread that may wait classifies it; so does a
// kernel without the call.
QuickOpen openWithoutWaiting(const char* path);

// Reads up to size bytes of fd at offset, only from the page cache: -1 with
// errno EAGAIN when some would have to be read from the file's storage (or
// the file system cannot tell), else as pread(2).
ssize_t readWithoutWaiting(int fd, char* buffer, std::size_t size, off_t offset);

// Whether the file system holding path is one whose calls may wait on
// something other than this machine's own disks: a network file system
// (NFS, SMB, 9p, Ceph, AFS and the like) or a user-space one (FUSE). Asked
// once, of the served root. False when it cannot be told.
bool fileSystemMayStall(const char* path);

} // namespace dirserve::fileservice
