#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vellumark {

// The place a frame line of the call-stack pane names: "name (file at line N)".
struct TFramePlace {
    std::string_view File;
    std::uint64_t Line = 0;

    bool operator==(const TFramePlace&) const = default;
};

// The file and line of one frame line, without its line end; none for a frame with no place. The
// file runs from the first " (" to the last " at line ", so that a file name may hold either.
std::optional<TFramePlace> parseFrameLine(std::string_view line);

} // namespace vellumark
