#include "fileservice/loop_storage.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "base/page_cache.h"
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

int openServedPlainly(const char* path) {
    return sys::openat(AT_FDCWD, path, kServedOpenFlags);
}

ssize_t readCachedPlainly(int fd, char* buffer, std::size_t size, off_t offset,
                          std::int64_t fileSize) {
    std::int64_t end = std::min(offset + static_cast<std::int64_t>(size), fileSize);
    if (end > offset && pageCacheHolds(fd, offset, end - offset) != Residency::cached) {
        errno = EAGAIN;
        return -1;
    }
    return sys::pread(fd, buffer, size, offset);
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
