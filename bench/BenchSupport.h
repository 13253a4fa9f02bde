#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The figures a run measures: all of them, or with an argument only those whose name holds it.
class TFigureFilter {
public:
    TFigureFilter() = default;
    TFigureFilter(int argc, char** argv) : m_only(argc > 1 ? argv[1] : "") {}
    bool wants(std::string_view name) const {
        return m_only.empty() || name.find(m_only) != std::string_view::npos;
    }

private:
    std::string m_only;
};

} // namespace vellumark::bench
