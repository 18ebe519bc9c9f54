// The file system calls the file service makes on a connections' loop, where
// nothing may wait: each completes from what the kernel holds in memory, or
// says that it would have to wait (for a disk, a network share, a user-space
// file system) so that the request is handed to a thread that may. And the
// test of whether a file system is one whose every call may wait.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/system_calls.h"

namespace dirserve::fileservice {

// The flags of the file service's every open: read-only, close-on-exec,
// without blocking on a named pipe that has no writer, and without taking a
// terminal reached through a link.
inline constexpr int kServedOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The plain open, for a kernel that cannot open from the caches alone.
int openServedPlainly(const char* path);

// Opens path (relative to the working directory) with kServedOpenFlags, but
// only from the kernel's name cache and only on the working directory's own
// mount: a name not looked up lately, or one whose path crosses into another
// mount (a share or a disk mounted beneath the root, or reached through a
// link), fails with EAGAIN or EXDEV instead of waiting (see
// openFailureWaits). A kernel that cannot open so (before 5.12), or a tool
// running the program that does not know the call, gets a plain open.
inline int openWithoutWaiting(const char* path) {
    ::open_how how{};
    how.flags = kServedOpenFlags;
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_XDEV;
    int fd = sys::openat2(AT_FDCWD, path, how);
    if (fd < 0 && (errno == ENOSYS || errno == EINVAL)) [[unlikely]] {
        return openServedPlainly(path);
    }
    return fd;
}

// Whether an open made without waiting that failed with errno e must be
// made again where waiting is allowed: anything but missing (ENOENT),
// refused (EACCES) or out of descriptors or memory, so that the thread that
// may wait also classifies the rarer failures by walking the path.
inline bool openFailureWaits(int e) {
    return e != ENOENT && e != EACCES && e != EMFILE && e != ENFILE && e != ENOMEM;
}

// The read of readWithoutWaiting on a file system that cannot read only from
// the page cache.
ssize_t readCachedPlainly(int fd, char* buffer, std::size_t size, off_t offset,
                          std::int64_t fileSize);

// Reads up to size bytes of fd at offset, only from the page cache: -1 with
// errno EAGAIN when some would have to be read from the file's storage, else
// as pread(2). fileSize is the file's size from its status: on a file system
// that cannot read only from the cache (tmpfs, some disk ones), the cache is
// asked about the file's bytes in the stretch first (one more call).
inline ssize_t readWithoutWaiting(int fd, char* buffer, std::size_t size, off_t offset,
                                  std::int64_t fileSize) {
    ::iovec iov{buffer, size};
    ssize_t n = sys::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) [[unlikely]] {
        return readCachedPlainly(fd, buffer, size, offset, fileSize);
    }
    return n;
}

// Whether the file system holding path is one whose calls may wait on
// something other than this machine's own disks: a network file system
// (NFS, SMB, 9p, Ceph, AFS and the like) or a user-space one (FUSE). Asked
// once, of the served root. False when it cannot be told.
bool fileSystemMayStall(const char* path);

} // namespace dirserve::fileservice
