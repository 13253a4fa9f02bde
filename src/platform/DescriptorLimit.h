#pragma once

#include <cstdint>

namespace vellumark::platform {

// Servers raise their soft limit of open descriptors as far as the hard limit allows: every
// connection takes one, and the usual soft limit of 1,024 lets idle connections keep the real
// ones out. This many at most.
inline constexpr std::uint64_t kMaxDescriptorLimit = 1'048'576;

// The soft limit to set, for these limits (RLIM_INFINITY as the largest value): the hard one,
// at most kMaxDescriptorLimit, but never below the soft one.
std::uint64_t raisedDescriptorLimit(std::uint64_t soft, std::uint64_t hard);

// Raises this process's soft RLIMIT_NOFILE so; returns the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit();

} // namespace vellumark::platform
