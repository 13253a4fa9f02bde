#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace vellumark {

class TErrorList;

// Passes the saved log of the list to write, in pieces of about a mebibyte through one reused
// buffer, so that a log of a million entries needs no copy of its own in memory: one log line
// per entry, first to last, each followed by CR LF. The field bytes pass unchanged but for their
// control characters, which a terminal showing the file would act on: those are written as '#'
// and three octal digits (TFieldBytes::Escaped; a CR that ends the message stays). An empty list
// gives no bytes at all.
void writeLogLines(const TErrorList& list, const std::function<void(std::string_view)>& write);

// The same for the list as Vellumark reports, JSON Lines (capture/JsonLines.h), which keep the
// kind, the call stack and the peer: one object per entry.
void writeJsonLines(const TErrorList& list, const std::function<void(std::string_view)>& write);

// What a save writes: the text log, or the reports that open again.
enum class TLogForm { Text, Reports };
// Reports when the dialog's file type for them was chosen or the name ends in .jsonl.
TLogForm logFormFor(const QString& path, bool reportsTypeChosen);

// Writes the log of the list (or its reports) to path through QSaveFile, so a failed save leaves an existing
// file of that name as it was. Two cases are written in place, where a failed save can leave the file cut
// short: an existing file whose folder refuses the temporary file, and a device or FIFO (a FIFO without a
// reader cannot be created). Throws EVellumarkError "Cannot create file <path>" when the file cannot be
// created, "Stream write error" when the write stops short.
void saveLog(const QString& path, const TErrorList& list, TLogForm form = TLogForm::Text);

} // namespace vellumark
