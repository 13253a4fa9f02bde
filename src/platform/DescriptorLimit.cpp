/*
 * Lifts the process's soft limit of open descriptors: one function works out the target, the other
 * reads the current limits, applies it and reports the outcome.
 */
#include "platform/DescriptorLimit.h"

#include <algorithm>

#include <sys/resource.h>

namespace vellumark::platform {

std::uint64_t raisedDescriptorLimit(std::uint64_t soft, std::uint64_t hard) {
    // Soft 1,024 and hard 4,096 give 4,096; a soft limit of 2,000,000 is above the cap and stays.
    return std::max(soft, std::min(hard, kMaxDescriptorLimit));
}

std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const std::uint64_t wanted = raisedDescriptorLimit(limit.rlim_cur, limit.rlim_max);
    if (wanted != limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(wanted);
        // If the system refuses, limit still holds the old values, and the old soft limit is
        // returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

} // namespace vellumark::platform
