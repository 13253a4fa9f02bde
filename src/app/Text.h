#pragma once

#include <QString>

#include <string_view>

namespace vellumark {

// Bytes as the user should read them: UTF-8 where they are valid UTF-8, Latin-1 otherwise.
QString FromBytes(std::string_view bytes);

} // namespace vellumark
