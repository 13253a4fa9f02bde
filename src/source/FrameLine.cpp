/*
 * Takes the file and line number out of one call-stack line, working inward from its closing
 * bracket, and gives nothing when a piece is missing or malformed.
 */
#include "source/FrameLine.h"

#include "capture/RecordExtras.h"

#include <charconv>

namespace vellumark {

std::optional<TFramePlace> parseFrameLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (!line.ends_with(')'))
        return std::nullopt;
    line.remove_suffix(1);
    const std::size_t open = line.find(kPlaceOpen);
    const std::size_t at = line.rfind(kPlaceAtLine);
    // The last test also keeps the length taken for File from wrapping below zero.
    if (open == std::string_view::npos || at == std::string_view::npos || at < open + kPlaceOpen.size())
        return std::nullopt;
    const std::string_view number = line.substr(at + kPlaceAtLine.size());
    TFramePlace place;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), place.Line);
    // The number must be used up whole: "12x" and a value past 64 bits are refused.
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    // A view into the caller's text, which must outlive the result.
    place.File = line.substr(open + kPlaceOpen.size(), at - open - kPlaceOpen.size());
    if (place.File.empty())
        return std::nullopt;
    return place;
}

} // namespace vellumark
