#include "base/page_cache.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace dirserve {
namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451 // the same number on every architecture
#endif

// The kernel's argument and result of cachestat(2), which the C library of
// this system may not declare yet.
struct CachestatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct Cachestat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recentlyEvicted;
};

std::int64_t pageSize() {
    static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
    return size;
}

// The pages the stretch touches, and the offset of the first.
struct PageSpan {
    std::int64_t first;
    std::int64_t count;
};

PageSpan pagesOf(std::int64_t offset, std::int64_t length) {
    std::int64_t page = pageSize();
    std::int64_t first = offset / page * page;
    return {first, (offset + length - first + page - 1) / page};
}

// 0 or 1 for an answer, -1 when the kernel has no cachestat(2).
int askCachestat(int fd, std::int64_t offset, std::int64_t length) {
    CachestatRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
    Cachestat stat{};
    if (::syscall(SYS_cachestat, fd, &range, &stat, 0) != 0) {
        return errno == ENOSYS ? -1 : 0;
    }
    return stat.cached >= static_cast<std::uint64_t>(pagesOf(offset, length).count) ? 1 : 0;
}

// Maps the stretch without touching it and asks which of its pages are
// cached. Where the process neither owns nor may write the file, the kernel
// reports only pages this process has touched, which is none: not cached.
bool askMincore(int fd, std::int64_t offset, std::int64_t length) {
    PageSpan span = pagesOf(offset, length);
    auto bytes = static_cast<std::size_t>(span.count * pageSize());
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, span.first);
    if (map == MAP_FAILED) {
        return false;
    }
    bool all = true;
    std::array<unsigned char, 256> pages{};
    for (std::int64_t done = 0; all && done < span.count;) {
        std::int64_t n = std::min<std::int64_t>(span.count - done, pages.size());
        char* at = static_cast<char*>(map) + done * pageSize();
        if (::mincore(at, static_cast<std::size_t>(n * pageSize()), pages.data()) != 0) {
            all = false;
            break;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            all = all && (pages[static_cast<std::size_t>(i)] & 1) != 0;
        }
        done += n;
    }
    ::munmap(map, bytes);
    return all;
}

} // namespace

Residency pageCacheHolds(int fd, std::int64_t offset, std::int64_t length, ResidencyProbe probe) {
    if (length <= 0 || offset < 0) {
        return Residency::cached;
    }
    if (probe == ResidencyProbe::best) {
        int answer = askCachestat(fd, offset, length);
        if (answer >= 0) {
            return answer == 1 ? Residency::cached : Residency::notCached;
        }
    }
    return askMincore(fd, offset, length) ? Residency::cached : Residency::notCached;
}

} // namespace dirserve
