#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the outputs need of 8-bit text in no particular character set besides JSON
// (capture/JsonLines.h): the Latin-1 reading of stray bytes.
namespace vellumark::collect {

// Appends text as UTF-8: well-formed sequences as they are, every other byte as the character of
// the same value (Latin-1), so the result is always valid UTF-8.
void appendUtf8OrLatin1(std::string& out, std::string_view text);

} // namespace vellumark::collect
