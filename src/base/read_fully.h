// Reading a piece of an open file at an offset, whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dirserve {

// Reads length bytes of fd from offset on into buffer with pread(2), so the
// file's own position is neither used nor changed. Returns how many bytes it
// read: fewer only when the file ends first or reading fails.
std::size_t readFully(int fd, char* buffer, std::size_t length, std::int64_t offset);

} // namespace dirserve
