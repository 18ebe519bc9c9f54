#include "fileservice/loop_storage.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/uio.h>

#include <cerrno>

#include "base/system_calls.h"

namespace dirserve::fileservice {

namespace {

// File system magic numbers (statfs(2)'s f_type) of the kinds whose calls go
// over a network or to a user-space daemon.
constexpr unsigned long kStallingFileSystems[] = {
    0x65735546UL, // FUSE (sshfs, rclone, NTFS-3G, ...)
    0x6969UL,     // NFS
    0xff534d42UL, // CIFS
    0xfe534d42UL, // SMB2
    0x517bUL,     // SMB
    0x01021997UL, // 9p
    0x00c36400UL, // Ceph
    0x5346414fUL, // AFS (OpenAFS)
    0x6b414653UL, // AFS (kernel)
    0x73757245UL, // Coda
    0x47504653UL, // GPFS
    0x0bd00bd0UL, // Lustre
    0x013111a8UL, // IBRIX
    0x19830326UL, // FhGFS / BeeGFS
    0x564c4d41UL, // vboxsf
    0x786f4256UL, // vboxsf (older)
};

} // namespace

QuickOpen openWithoutWaiting(const char* path) {
    ::open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_CACHED | RESOLVE_NO_XDEV;
    QuickOpen result;
    int fd = sys::openat2(AT_FDCWD, path, how);
    if (fd >= 0) {
        result.fd = UniqueFd(fd);
        return result;
    }
    const int e = errno;
    // EAGAIN: not all in the caches; EXDEV: another mount. Everything else
    // but these few is looked at where waiting is allowed (EPERM too: a
    // sandbox that refuses the call says so).
    if (e == ENOENT || e == EACCES || e == EMFILE || e == ENFILE || e == ENOMEM) {
        result.error = e;
    } else {
        result.wouldWait = true;
    }
    return result;
}

ssize_t readWithoutWaiting(int fd, char* buffer, std::size_t size, off_t offset) {
    ::iovec iov{buffer, size};
    ssize_t n = sys::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) {
        errno = EAGAIN; // the file system cannot tell: it may wait
    }
    return n;
}

bool fileSystemMayStall(const char* path) {
    struct statfs st {};
    if (::statfs(path, &st) != 0) {
        return false;
    }
    for (unsigned long magic : kStallingFileSystems) {
        if (static_cast<unsigned long>(st.f_type) == magic) {
            return true;
        }
    }
    return false;
}

} // namespace dirserve::fileservice
