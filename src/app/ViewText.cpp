/*
 * Builds the strings that the window shows or copies, out of entries, counts and ports. Bytes that
 * came from a report pass through screenText, and functions given a locale write their counts in
 * its format. Nothing here keeps state between calls.
 */
#include "app/ViewText.h"

#include "app/Text.h"

#include <string>

namespace vellumark {

namespace {

QString number(std::size_t n, const QLocale& locale) {
    return locale.toString(static_cast<qulonglong>(n));
}

// Only exactly 1 takes the singular, so 0 gives "0 entries".
QString counted(std::size_t n, const char* one, const char* many, const QLocale& locale) {
    return number(n, locale) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

} // namespace

QString copyText(const TErrorEntryView& entry) {
    QString text = screenText(logLine(entry));
    std::string_view stack = entry.CallStack;
    if (stack.ends_with("\r\n"))
        stack.remove_suffix(2);
    // Tested after the trim, so a stack that was just one CR LF adds no empty line.
    if (!stack.empty())
        text += QLatin1Char('\n') + screenText(stack);
    return text;
}

QString messageText(const TErrorEntryView& entry) {
    return screenText(entry.ErrorMessage);
}

// The parts are joined as bytes and decoded once, as a whole.
QString fileAndLineText(const TErrorEntryView& entry) {
    std::string bytes(entry.FileName);
    bytes += ':';
    bytes += entry.LineNumber;
    return screenText(bytes);
}

QString groupSuffix(std::uint32_t count) {
    return count > 1 ? QStringLiteral(" (×%1)").arg(count) : QString();
}

QString groupToolTip(const TErrorEntryView& first, const TErrorEntryView& latest, std::uint32_t count,
                     const QLocale& locale) {
    // One arg call with three values fills all places in a single pass, so a "%2" inside a
    // report's own text is left alone.
    return QStringLiteral("First: %1\nLast: %2\n%3")
        .arg(screenText(first.DateTime), screenText(latest.DateTime),
             counted(count, "report", "reports", locale));
}

QString shownOfTotalText(std::size_t shown, std::size_t total, const QLocale& locale) {
    return QStringLiteral("%1 of %2").arg(number(shown, locale), number(total, locale));
}

QString statusText(std::uint16_t port, std::size_t connections, std::size_t entries, const TRowsShown& rows,
                   const QLocale& locale) {
    QLocale plain = locale;
    // Keeps the locale's other options and drops only the separator: 7869, not 7,869.
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    const QString listener = port != 0 ? QStringLiteral("Listening on port %1").arg(plain.toString(port))
                                       : QStringLiteral("Not listening");
    // The noun follows the total, not the shown count: 0 of 1 gives "0 of 1 entry shown". With no
    // row hidden the entries are counted, even while grouping.
    const QString held = rows.shown < rows.total
                             ? number(rows.shown, locale) + QStringLiteral(" of ") +
                                   (rows.groups ? counted(rows.total, "group", "groups", locale)
                                                : counted(rows.total, "entry", "entries", locale)) +
                                   QStringLiteral(" shown")
                             : counted(entries, "entry", "entries", locale);
    return listener + QStringLiteral(" · ") + counted(connections, "connection", "connections", locale) +
           QStringLiteral(" · ") + held;
}

QString emptyListHint(std::uint16_t listenPort, std::uint16_t port) {
    if (listenPort != 0)
        return QStringLiteral("Listening on port %1. Reports appear here.").arg(listenPort);
    return QStringLiteral("Not listening. File > Listen receives reports on port %1.").arg(port);
}

// Each part brings its own leading separator, so the result can be appended directly to another
// text and is empty when no part applies.
QString networkStatusText(const TNetworkStatus& status, const QLocale& locale) {
    QString text;
    if (status.refused > 0)
        text += QStringLiteral(" · %1 refused").arg(locale.toString(static_cast<qulonglong>(status.refused)));
    if (status.notTaken > 0)
        text += QStringLiteral(" · list full: %1 not taken")
                    .arg(locale.toString(static_cast<qulonglong>(status.notTaken)));
    if (!status.peer.empty())
        text += QStringLiteral(" · from ") + QString::fromStdString(status.peer);
    return text;
}

} // namespace vellumark
