#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace vellumark::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Gives the benchmark a settings folder of its own (never the user's) and the offscreen platform
// unless another was chosen. Returns the folder, or "" when it could not be made.
inline std::string prepareGuiBenchmark(const char* name) {
    std::string pattern = std::string("/tmp/vellumark-") + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return {};
    }
    ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return pattern;
}

} // namespace vellumark::bench
