#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// What the command-line programs share in reading their arguments.
namespace vellumark {

// For messages: 'text'.
inline std::string inQuotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// "--name=value" is the option and its value; any other argument is a name alone.
struct TOptionArgument {
    std::string name;
    std::optional<std::string> value;
};

inline TOptionArgument splitOptionArgument(const std::string& arg) {
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos)
        return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {arg, std::nullopt};
}

// A whole decimal number from first to last, without sign or blanks, or false.
inline bool parseDecimal(const std::string& text, unsigned long first, unsigned long last,
                         unsigned long& value) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && value >= first && value <= last;
}

} // namespace vellumark
