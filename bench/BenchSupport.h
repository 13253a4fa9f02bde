#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An allow-list of 64 networks for the loopback senders: 63 they are not in (IPv4 and IPv6), then
// 127.0.0.0/8, so that every connection is checked against all of them.
inline std::vector<std::string> sixtyFourNetworks() {
    std::vector<std::string> networks;
    networks.reserve(64);
    for (int i = 0; i < 32; ++i) {
        networks.push_back("10." + std::to_string(i) + ".0.0/16");
        networks.push_back("2001:db8:" + std::to_string(i) + "::/48");
    }
    networks.back() = "127.0.0.0/8";
    return networks;
}

// Prints each of a figure's runs after a blank, with that many decimals.
inline void printRuns(const std::vector<double>& runs, int decimals = 3) {
    for (double t : runs)
        std::printf(" %.*f", decimals, t);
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
