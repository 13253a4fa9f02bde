#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vellumark::platform {

// How many bytes of a file one read or write moves at most.
inline constexpr std::size_t kIoChunk = 64 * 1024;

// Reads the next bytes of a content into buffer and returns how many, 0 at its end. A read that
// fails ends the content as its end does.
using TReadBytes = std::function<std::size_t(char* buffer, std::size_t size)>;

// A change to a file's bytes: the old bytes [0, cutFrom), then insertText, then the old bytes
// from resumeAt to the end. A file that does not exist yet has no old bytes.
struct TFileEdit {
    std::uint64_t cutFrom = 0;
    std::uint64_t resumeAt = 0;
    std::string insertText;

    bool operator==(const TFileEdit&) const = default;
};

} // namespace vellumark::platform
