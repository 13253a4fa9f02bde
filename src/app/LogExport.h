#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace vellumark {

class TErrorList;

// The saved log: one log line per entry, first to last, each followed by CR LF. The field bytes
// pass unchanged; an empty list gives no bytes at all.
std::string BuildLogBytes(const TErrorList& list);

// Writes the bytes to path through QSaveFile, so a failed save leaves an existing file of that
// name as it was. Two cases are written in place, where a failed save can leave the file cut
// short: an existing file whose folder refuses the temporary file, and a device or FIFO (a FIFO
// without a reader cannot be created). Throws EVellumarkError "Cannot create file <path>" when
// the file cannot be created, "Stream write error" when the write stops short.
void WriteLogFile(const QString& path, std::string_view bytes);

// Writes the log of the list (the bytes of BuildLogBytes) to path the same way, line by line
// through a small buffer.
void SaveLog(const QString& path, const TErrorList& list);

} // namespace vellumark
