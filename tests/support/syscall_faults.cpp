/*
 * Builds a classic BPF program and installs it as a seccomp filter on the calling thread. The
 * kernel then runs it at each system call, testing architecture, call number and, if asked, one
 * argument, to answer with an errno or let the call through. An installed filter cannot be
 * removed.
 */
#include "support/syscall_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dirserve::testing {

bool failSystemCall(long nr, int error, std::optional<ArgumentMatch> match) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The mask keeps the errno in the low 16 bits, away from the action bits.
    const sock_filter fail = BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // Jump offsets count instructions to skip: a match skips the allow, a mismatch runs it.
    // Architecture goes first because call numbers differ between architectures.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        allow,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 1, 0),
        allow,
    };
    // Index 2 gives offset 16 + 2 * 8 = 32.
    if (match) {
        // The low half of the argument on little-endian machines.
        const auto offset =
            static_cast<unsigned>(offsetof(seccomp_data, args) +
                                  static_cast<std::size_t>(match->index) * sizeof(std::uint64_t));
        const unsigned short test = match->kind == ArgumentMatch::Kind::equals ? BPF_JEQ : BPF_JSET;
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
        // Reversed from the jumps above: a match falls into fail, a mismatch skips to allow.
        filter.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, match->value, 0, 1));
        filter.push_back(fail);
        filter.push_back(allow);
    } else {
        filter.push_back(fail);
    }
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without CAP_SYS_ADMIN the kernel refuses a filter unless no_new_privs is set first.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace dirserve::testing
