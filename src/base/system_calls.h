// The system calls made for every request, entered directly rather than
// through the C library's wrappers: those make each call a thread
// cancellation point, with a bookkeeping step before and after it, and this
// program never cancels a thread. Same arguments, results and errno as the
// wrappers. Sanitizer builds keep the wrappers, which the sanitizers watch
// (ThreadSanitizer learns from them which descriptors order threads), and so
// do machines other than x86-64, whose call numbers and argument layouts
// differ (no epoll_wait on arm64, a split offset for pread on 32-bit ones).
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

namespace dirserve::sys {

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

inline ssize_t recv(int fd, void* buffer, std::size_t size, int flags) {
    return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

inline ssize_t sendmsg(int fd, const ::msghdr* message, int flags) {
    return ::syscall(SYS_sendmsg, fd, message, flags);
}

inline ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::syscall(SYS_pread64, fd, buffer, size, offset);
}

inline int openat(int dirFd, const char* path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, dirFd, path, flags, 0));
}

// The offset goes whole in the low word: this machine's longs are 64 bits.
inline ssize_t preadv2(int fd, const ::iovec* iov, int count, off_t offset, int flags) {
    return ::syscall(SYS_preadv2, fd, iov, count, offset, 0, flags);
}

inline int close(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}

inline int epollWait(int epollFd, ::epoll_event* events, int count, int timeoutMs) {
    return static_cast<int>(::syscall(SYS_epoll_wait, epollFd, events, count, timeoutMs));
}

#else

inline ssize_t recv(int fd, void* buffer, std::size_t size, int flags) {
    return ::recv(fd, buffer, size, flags);
}

inline ssize_t sendmsg(int fd, const ::msghdr* message, int flags) {
    return ::sendmsg(fd, message, flags);
}

inline ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}

inline int openat(int dirFd, const char* path, int flags) {
    return ::openat(dirFd, path, flags);
}

inline ssize_t preadv2(int fd, const ::iovec* iov, int count, off_t offset, int flags) {
    return ::preadv2(fd, iov, count, offset, flags);
}

inline int close(int fd) {
    return ::close(fd);
}

inline int epollWait(int epollFd, ::epoll_event* events, int count, int timeoutMs) {
    return ::epoll_wait(epollFd, events, count, timeoutMs);
}

#endif

// The C library has no wrapper for openat2(2); the sanitizers see it as any
// system call they do not know, which they leave alone.
inline int openat2(int dirFd, const char* path, const ::open_how& how) {
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

} // namespace dirserve::sys
