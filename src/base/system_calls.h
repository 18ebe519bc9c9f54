// The system calls made for every request, entered directly rather than
// through the C library's wrappers: those make each call a thread
// cancellation point, with a bookkeeping step before and after it, and this
// program never cancels a thread. Same arguments, results and errno as the
// wrappers. Sanitizer builds keep the wrappers, which the sanitizers watch
// (ThreadSanitizer learns from them which descriptors order threads).
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace dirserve::sys {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kDirect = false;
#else
inline constexpr bool kDirect = true;
#endif

inline ssize_t recv(int fd, void* buffer, std::size_t size, int flags) {
    if constexpr (kDirect) {
        return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
    }
    return ::recv(fd, buffer, size, flags);
}

inline ssize_t sendmsg(int fd, const ::msghdr* message, int flags) {
    if constexpr (kDirect) {
        return ::syscall(SYS_sendmsg, fd, message, flags);
    }
    return ::sendmsg(fd, message, flags);
}

inline ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    if constexpr (kDirect) {
        return ::syscall(SYS_pread64, fd, buffer, size, offset);
    }
    return ::pread(fd, buffer, size, offset);
}

inline int openat(int dirFd, const char* path, int flags) {
    if constexpr (kDirect) {
        return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, 0));
    }
    return ::openat(dirFd, path, flags);
}

inline int close(int fd) {
    if constexpr (kDirect) {
        return static_cast<int>(::syscall(SYS_close, fd));
    }
    return ::close(fd);
}

inline int epollWait(int epollFd, ::epoll_event* events, int count, int timeoutMs) {
#ifdef SYS_epoll_wait
    if constexpr (kDirect) {
        return static_cast<int>(::syscall(SYS_epoll_wait, epollFd, events, count, timeoutMs));
    }
#endif
    // Machines whose kernel has only epoll_pwait(2) go through the wrapper.
    return ::epoll_wait(epollFd, events, count, timeoutMs);
}

} // namespace dirserve::sys
