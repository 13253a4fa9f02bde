/*
 * Wraps a value in double quotes when the reader would otherwise strip its own quotes or edge
 * blanks.
 */
#include "source/IniValue.h"

namespace vellumark {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

std::string storedIniValue(std::string_view value) {
    // A lone quote character is no pair, so it is stored bare.
    const bool quoted =
        value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    const bool blankEdge = !value.empty() && (isBlank(value.front()) || isBlank(value.back()));
    if (quoted || blankEdge)
        return "\"" + std::string(value) + "\"";
    return std::string(value);
}

} // namespace vellumark
