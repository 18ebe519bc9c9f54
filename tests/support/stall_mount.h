// Mounts the test file system whose named files stall (support/stall_fs.c)
// for the length of a test, and unmounts it at destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace dirserve::testing {

using namespace std::chrono_literals;

struct StallOptions {
    // How long an open or a read of a file named slow* (stuck*) takes; a
    // directory so named takes as long to open and to list.
    std::chrono::milliseconds slow = 2s;
    std::chrono::milliseconds stuck = 10min;
    // Status reads (lookup, getattr) of those names stall too.
    bool stallLookups = false;
    // Listings give no entry types, so a reader reads each entry's status.
    bool untypedListings = false;
    // A stalled call ends (EINTR) when its caller is being killed, so that a
    // test can always end a server held in one. Off, a call hangs as on a
    // real share, where even SIGKILL waits for the answer.
    bool endOnKill = true;
};

class StallMount {
  public:
    // Mirrors the directory backing read-only at mountPoint (created when
    // missing) and waits until the mount is there. Needs /dev/fuse and the
    // stall_fs tool; without them, or when mounting fails, mounted() is false
    // and whyNot() says why.
    StallMount(const std::string& backing, const std::string& mountPoint,
               StallOptions options = {});
    // Stops the file system (its stalled calls fail) and removes the mount.
    ~StallMount();
    StallMount(const StallMount&) = delete;
    StallMount& operator=(const StallMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::string& path() const { return mountPoint_; }

  private:
    void unmount();

    std::string mountPoint_;
    std::string whyNot_;
    pid_t pid_ = -1;
    // The read end of the file system's standard error, kept open while it
    // runs so that what it writes there never meets a closed pipe.
    UniqueFd errors_;
    bool mounted_ = false;
};

// In a test body or SetUp: skips the test with the reason when mount is not
// mounted.
#define SKIP_UNLESS_MOUNTED(mount)                                                                 \
    do {                                                                                           \
        if (!(mount).mounted()) {                                                                  \
            GTEST_SKIP() << (mount).whyNot();                                                      \
        }                                                                                          \
    } while (false)

} // namespace dirserve::testing
