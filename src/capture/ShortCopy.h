#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellumark {

// Copies n bytes. The fields and pieces of a report are mostly a few dozen bytes, where a call of
// the library's memcpy costs more than the copy: up to 256 bytes are moved by loads and stores of
// a fixed size (the last two overlapping), which the compiler does in registers.
inline void copyShortBytes(char* out, const char* in, std::size_t n) {
    const auto move = [&](auto word) {
        constexpr std::size_t k = sizeof word;
        decltype(word) head, tail;
        std::memcpy(&head, in, k);
        std::memcpy(&tail, in + n - k, k);
        std::memcpy(out, &head, k);
        std::memcpy(out + n - k, &tail, k);
    };
    struct TBytes16 {
        std::uint64_t low, high;
    };
    struct TBytes32 {
        TBytes16 low, high;
    };
    if (n > 256) {
        std::memcpy(out, in, n);
    } else if (n > 64) {
        // A call stack of a few frames: 32 bytes at a time, the last 32 overlapping.
        for (std::size_t at = 0; at + 32 < n; at += 32) {
            TBytes32 word;
            std::memcpy(&word, in + at, 32);
            std::memcpy(out + at, &word, 32);
        }
        TBytes32 last;
        std::memcpy(&last, in + n - 32, 32);
        std::memcpy(out + n - 32, &last, 32);
    } else if (n >= 32)
        move(TBytes32{});
    else if (n >= 16)
        move(TBytes16{});
    else if (n >= 8)
        move(std::uint64_t{});
    else if (n >= 4)
        move(std::uint32_t{});
    else if (n > 0) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
}

} // namespace vellumark
