#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// A value as it is written after "key=", so that the INI reader gives it back as it was: the
// reader trims the blanks around a value and takes one pair of enclosing quotes (double or
// single) off it, so a value that begins and ends with a quote or a blank is stored inside one
// more pair of double quotes. The value holds no line break.
std::string storedIniValue(std::string_view value);

} // namespace vellumark
