#pragma once

#include "capture/ErrorList.h"

#include <QLocale>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellumark {

// What Copy puts on the clipboard for an entry: its log line, then its call stack with each
// CR LF a LF and without its last CR LF, each decoded as the window decodes it (the line as its
// row, the stack as the call-stack pane) and without lone CRs. No LF ends the text; with an empty
// stack it is the log line alone.
QString copyText(const TErrorEntryView& entry);
// The message, and FileName:LineNumber, as the window shows them.
QString messageText(const TErrorEntryView& entry);
QString fileAndLineText(const TErrorEntryView& entry);

// A grouped row: the first entry's display line with " (×count)" when count > 1, and its tooltip.
QString groupSuffix(std::uint32_t count);
QString groupToolTip(const TErrorEntryView& first, const TErrorEntryView& latest, std::uint32_t count,
                     const QLocale& locale);

// "N of M" for the filter bar.
QString shownOfTotalText(std::size_t shown, std::size_t total, const QLocale& locale);

// How many of the list's rows are shown: of its entries, or while grouping of its groups.
struct TRowsShown {
    std::size_t shown = 0;
    std::size_t total = 0;
    bool groups = false;
};

// The status bar: "Listening on port 7869 · 2 connections · 1,234 entries", or with port 0
// "Not listening" in place of the port. While the filter or the kinds hide rows, the entries
// are counted as the rows: "1 of 3 entries shown", "2 of 5 groups shown". Counts in the locale's
// format; the port in its digits, without grouping.
QString statusText(std::uint16_t port, std::size_t connections, std::size_t entries, const TRowsShown& rows,
                   const QLocale& locale);

// The line an empty list shows: "Listening on port 7869. Reports appear here." while listening
// on listenPort, else "Not listening. File > Listen receives reports on port 7869." for the port
// that Listen would listen on.
QString emptyListHint(std::uint16_t listenPort, std::uint16_t port);

// What the status bar adds about who sent: the connections refused, the entries a full list did
// not take and where the selected entry came from, each only when there is something to say.
struct TNetworkStatus {
    std::uint64_t refused = 0;
    std::uint64_t notTaken = 0;
    std::string peer{}; // of the selected entry; empty for none
};
// " · 3 refused · list full: 1,234 not taken · from 192.0.2.7", or the parts of it that apply.
QString networkStatusText(const TNetworkStatus& status, const QLocale& locale);

inline const QString kNoFurtherError = QStringLiteral("No further error");

} // namespace vellumark
