#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark {

// A word to find, ignoring the case of a to z and A to Z only. Found byte by byte, sixteen
// positions at a time.
class TNeedle {
public:
    TNeedle() = default;
    explicit TNeedle(std::string_view bytes);

    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t size() const { return m_lower.size(); }
    // The first position at or after `from` where the word starts, or npos.
    std::size_t find(std::string_view haystack, std::size_t from = 0) const;
    bool occursIn(std::string_view haystack) const { return find(haystack) != npos; }

private:
    bool matchesAt(const char* p) const;
    // The first position among the candidates (bit k: position at + k) where the word starts.
    std::size_t confirm(const char* s, std::size_t at, std::uint32_t bits) const;
    std::size_t findAvx2(std::string_view haystack, std::size_t from) const;

    std::string m_lower; // the bytes with A to Z lowered
    std::string m_mask;  // 0x20 where the byte is a letter (so x | mask == lower finds both cases)
};

} // namespace vellumark
