#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What the outputs need of 8-bit text in no particular character set: UTF-8 checks, the Latin-1
// reading of stray bytes, and JSON.
namespace vellumark::collect {

// Appends text as UTF-8: well-formed sequences as they are, every other byte as the character of
// the same value (Latin-1), so the result is always valid UTF-8.
void appendUtf8OrLatin1(std::string& out, std::string_view text);

// Appends text as a JSON value (RFC 8259): a string when it is valid UTF-8, with the escapes JSON
// asks for, and DEL, the C1 controls and the bidirectional controls (common/ControlText.h) as
// \u escapes too, so that no control character reaches a terminal that shows the file; otherwise
// an array of its byte values (0-255), as journalctl -o json writes a binary field. Either way the
// bytes come back exactly.
void appendJsonText(std::string& out, std::string_view text);

// A number when text is 0 or a decimal of at most nine digits without a leading zero (so it fits
// any parser's integers and reads back as the same text), otherwise as appendJsonText.
void appendJsonNumberOrText(std::string& out, std::string_view text);

} // namespace vellumark::collect
