#pragma once

#include <QString>

#include <string_view>

namespace vellumark {

// Bytes as the user should read them: UTF-8 where they are valid UTF-8, Latin-1 otherwise, by the
// rules of common/ShownText.h (a UTF-8 text loses a leading byte-order mark).
QString fromBytes(std::string_view bytes);

// Bytes as the window shows them: decoded as fromBytes does, each CR LF a line break, a CR that
// is not part of a CR LF pair (a sender on another system, a line cut before its LF) shown as
// nothing, and each control character that a terminal or the text layout would act on (ESC, a
// C1 control, a right-to-left override) by its visible stand-in (common/ShownText.h). The stored
// fields keep every byte.
QString screenText(std::string_view bytes);

} // namespace vellumark
