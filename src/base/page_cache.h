// Whether a stretch of a file is in the page cache, so that reading it costs
// a copy and nothing more: no disk, no network file system, no holes for the
// kernel to fill with zero pages. Asked before a long body is sent from a
// connections' loop.
#pragma once

#include <cstdint>

namespace dirserve {

enum class Residency {
    cached,    // every page of the stretch is in the cache
    notCached, // some page is not (or the kernel will not tell this process)
};

enum class ResidencyProbe {
    best,    // cachestat(2) where the kernel has it, else mincore(2)
    mincore, // mincore(2) of a mapping made for the question
};

// Whether the length bytes of fd from offset on are cached. A stretch that
// cannot be looked at counts as not cached.
Residency pageCacheHolds(int fd, std::int64_t offset, std::int64_t length,
                         ResidencyProbe probe = ResidencyProbe::best);

} // namespace dirserve
