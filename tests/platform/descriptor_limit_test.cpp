/*
 * Checks the rule that picks a new soft limit for open descriptors, then its effect on a real
 * process. The rule is tested as a plain calculation on soft and hard values; the effect is tested
 * in a forked child that reports through its exit code.
 */
#include "platform/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using vellumark::platform::kMaxDescriptorLimit;
using vellumark::platform::raisedDescriptorLimit;
using vellumark::platform::raiseDescriptorLimit;

namespace {

TEST(DescriptorLimit, TheSoftLimitGoesToTheHardOneWithinTheCap) {
    struct TCase {
        std::uint64_t soft, hard, raised;
    };
    // The cap bounds the raise but does not lower a limit: a soft limit already at twice the cap
    // stays there.
    for (const TCase& c :
         {TCase{1024, 4096, 4096}, TCase{1024, 1024, 1024},
          TCase{1024, std::uint64_t(RLIM_INFINITY), kMaxDescriptorLimit},
          TCase{1024, kMaxDescriptorLimit * 2, kMaxDescriptorLimit},
          TCase{kMaxDescriptorLimit * 2, kMaxDescriptorLimit * 4, kMaxDescriptorLimit * 2}}) {
        EXPECT_EQ(raisedDescriptorLimit(c.soft, c.hard), c.raised) << c.soft << " " << c.hard;
    }
}

// In a child, so that the test's own limits stay as they are.
TEST(DescriptorLimit, RaisingSetsTheProcessesOwnSoftLimit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft 64 under hard 2048 leaves room to raise without privilege. Exit code 2 marks a
        // failed setup, 1 a wrong result.
        const rlimit low{64, 2048};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(2);
        const std::uint64_t raised = raiseDescriptorLimit();
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        ::_exit(raised == 2048 && now.rlim_cur == 2048 && now.rlim_max == 2048 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
