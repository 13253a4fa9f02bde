/*
 * Compares the strings built from stored report bytes and from plain counts with texts worked out
 * apart from the tested code. The table-driven slots build a one-record list, or a set of counts,
 * per row and check whole strings. The last two slots glue random byte pieces together and check
 * the results against a model: Qt's UTF-8 decoder plus withStandIns for the decoding, a plain
 * substring search over the shown text for the filter. Both generators start from fixed seeds, so
 * a failing round comes back when the same build runs again.
 */
#include "support/Reports.h"

#include "app/Text.h"
#include "app/ViewText.h"
#include "capture/ErrorList.h"
#include "common/ShownText.h"
#include "find/TextFilter.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTest>

#include <random>
#include <string>
#include <vector>

using namespace vellumark;
using vellumark::testing::record;

namespace {

// Whether the word occurs in the text, ignoring the case of a to z only.
bool containsIgnoringAsciiCase(const QString& text, const QString& word) {
    // Takes its string by value, so the caller's text stays as it is. Adding 32 takes A (65) to a
    // (97); a letter such as Ö is outside the range and is left alone.
    auto fold = [](QString s) {
        for (QChar& c : s)
            if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                c = QChar(c.unicode() + 32);
        return s;
    };
    // Both sides are folded, so "ZERO" is found in "zero", while "Ö" is not found in "ö".
    return fold(text).contains(fold(word));
}

// The window's stand-ins, worked out on decoded text: C0 controls but TAB and LF, and DEL, as
// control pictures; C1 and bidirectional controls as their codes.
QString withStandIns(const QString& text) {
    QString out;
    for (const QChar ch : text) {
        // The loop goes by UTF-16 units. Surrogates (D800 to DFFF) lie in none of the ranges
        // below, so a character made of two units passes through whole.
        const char16_t c = ch.unicode();
        // ESC gives 0x2400 + 0x1B = U+241B. The same sum for DEL would give U+247F, so DEL has a
        // case of its own. A CR counts as a control here and would become U+240D, so callers
        // remove CRs first. Codes are padded to four digits and upper-cased: 0x9B becomes
        // <U+009B>.
        if ((c < 0x20 && c != u'\t' && c != u'\n') || c == 0x7F)
            out += QChar(c == 0x7F ? char16_t(0x2421) : char16_t(0x2400 + c));
        else if ((c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                 (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            out += QStringLiteral("<U+%1>").arg(unsigned(c), 4, 16, QLatin1Char('0')).toUpper();
        else
            out += ch;
    }
    return out;
}

} // namespace

class TestViewText : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs a slot that has a _data partner once for each row of the partner's table; the
    // partner is matched by name, so the two must be renamed together.
    void copyTexts_data();
    void copyTexts();
    void statusTexts_data();
    void statusTexts();
    void groupTexts();
    void windowDecodesByTheSharedRules();
    void filterSeesWhatTheWindowShows();
};

void TestViewText::copyTexts_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("stack");
    QTest::addColumn<QString>("copied");
    // The expected text for messageText. The underscore keeps it apart from the input column
    // "message", as QFETCH and QTEST find columns by name.
    QTest::addColumn<QString>("message_");
    QTest::addColumn<QString>("fileAndLine");
    // The stack ends in CR LF, but the copied text ends with the last frame: the final line break
    // is dropped and the inner one becomes a single LF.
    QTest::newRow("two frames") << QByteArray("Division by zero") << QByteArray("3")
                                << QByteArray(
                                       "inner (/www/x.php3 at line 6)\r\nmiddle (/www/x.php3 at line 8)\r\n")
                                << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - Division by zero\n"
                                                  "inner (/www/x.php3 at line 6)\n"
                                                  "middle (/www/x.php3 at line 8)")
                                << QStringLiteral("Division by zero") << QStringLiteral("/www/x.php3:3");
    // With an empty stack not even the LF after the first line is added.
    QTest::newRow("no stack") << QByteArray("Division by zero") << QByteArray("3") << QByteArray()
                              << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - Division by zero")
                              << QStringLiteral("Division by zero") << QStringLiteral("/www/x.php3:3");
    // A stack that holds nothing but its final line break counts as empty, so no blank line
    // follows the message.
    QTest::newRow("a stack of one line break") << QByteArray("m") << QByteArray("3") << QByteArray("\r\n")
                                               << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - m")
                                               << QStringLiteral("m") << QStringLiteral("/www/x.php3:3");
    // Only a line break may be cut from the end; without one, the last line "g" has to survive
    // whole.
    QTest::newRow("a stack without its last line break")
        << QByteArray("m") << QByteArray("3") << QByteArray("f (/www/x.php3 at line 6)\r\ng")
        << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - m\nf (/www/x.php3 at line 6)\ng")
        << QStringLiteral("m") << QStringLiteral("/www/x.php3:3");
    // A CR LF report: lone CRs everywhere, which the window shows as nothing.
    QTest::newRow("lone CRs") << QByteArray("Division by zero\r") << QByteArray("3\r")
                              << QByteArray("inner\r (/www/x.php3 at line 6\r)\r\n")
                              << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - Division by zero\n"
                                                "inner (/www/x.php3 at line 6)")
                              << QStringLiteral("Division by zero") << QStringLiteral("/www/x.php3:3");
    // The encoding is picked for each field by itself: C3 B6 C3 9F is valid UTF-8 and gives "öß",
    // while the lone F6 in the stack is not and is read as Latin-1 "ö". The first literal is split
    // because the "e" would otherwise be taken as a further hex digit of \x9F.
    QTest::newRow("UTF-8 line, Latin-1 stack")
        << QByteArray("Gr\xC3\xB6\xC3\x9F"
                      "e")
        << QByteArray("3") << QByteArray("f\xF6r (/www/x.php3 at line 6)\r\n")
        << QStringLiteral("05/10/1999 19:22 [/www/x.php3, 3] - Größe\nför (/www/x.php3 at line 6)")
        << QStringLiteral("Größe") << QStringLiteral("/www/x.php3:3");
    // A terminal's escape sequences and a reordering of the text: nothing of them acts.
    QTest::newRow("controls") << QByteArray("a\x1B]0;title\x07\x1B[2Jb\x7F") << QByteArray("3\xE2\x80\xAE")
                              << QByteArray("f\xC2\x9B (/www/x.php3 at line 6)\r\n")
                              << QStringLiteral(
                                     "05/10/1999 19:22 [/www/x.php3, 3<U+202E>] - a␛]0;title␇␛[2Jb␡\n"
                                     "f<U+009B> (/www/x.php3 at line 6)")
                              << QStringLiteral("a␛]0;title␇␛[2Jb␡")
                              << QStringLiteral("/www/x.php3:3<U+202E>");
}

// Checks the three texts of one record. No time is passed here, so the expected texts count on
// record filling in 05/10/1999 19:22.
void TestViewText::copyTexts() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, stack);
    TErrorList list;
    // QByteArray::toStdString hands over the bytes unchanged, so sequences that are not valid
    // UTF-8 reach the list as the table has them.
    list.finish(
        record("Warning", "/www/x.php3", line.toStdString(), message.toStdString(), stack.toStdString()));
    // QTEST compares with the named column of the current row. A mismatch leaves the slot, so the
    // later texts of that row are then not compared.
    QTEST(copyText(list.entry(0)), "copied");
    QTEST(messageText(list.entry(0)), "message_");
    QTEST(fileAndLineText(list.entry(0)), "fileAndLine");
}

void TestViewText::statusTexts_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("total"); // rows, or groups while grouping
    QTest::addColumn<bool>("groups");
    QTest::addColumn<QString>("text");
    QTest::newRow("listening") << "en_US" << true << 2 << 1234 << 1234 << 1234 << false
                               << QStringLiteral("Listening on port 7869 · 2 connections · 1,234 entries");
    QTest::newRow("singular") << "en_US" << true << 1 << 1 << 1 << 1 << false
                              << QStringLiteral("Listening on port 7869 · 1 connection · 1 entry");
    // Zero takes the plural, for connections and entries alike.
    QTest::newRow("none") << "en_US" << false << 0 << 0 << 0 << 0 << false
                          << QStringLiteral("Not listening · 0 connections · 0 entries");
    // The locale governs only the digit grouping, 1.000.000 here; the words stay English.
    QTest::newRow("German numbers") << "de_DE" << true << 1000 << 1000000 << 1000000 << 1000000 << false
                                    << QStringLiteral(
                                           "Listening on port 7869 · 1.000 connections · 1.000.000 entries");
    QTest::newRow("rows hidden") << "en_US" << false << 0 << 3 << 1 << 3 << false
                                 << QStringLiteral("Not listening · 0 connections · 1 of 3 entries shown");
    // The noun goes with the total, not with the number shown: 0 of 1 gives "entry".
    QTest::newRow("every row hidden") << "en_US" << false << 0 << 1 << 0 << 1 << false
                                      << QStringLiteral("Not listening · 0 connections · 0 of 1 entry shown");
    // Both groups are shown, so nothing is hidden and the text counts the 5 entries, not the 2
    // groups.
    QTest::newRow("grouped, all shown") << "en_US" << false << 0 << 5 << 2 << 2 << true
                                        << QStringLiteral("Not listening · 0 connections · 5 entries");
    // Once a group is hidden, the counts are those of the groups, 1 of 2,000; the 5,000 entries do
    // not appear at all.
    QTest::newRow("grouped, groups hidden")
        << "en_US" << true << 1 << 5000 << 1 << 2000 << true
        << QStringLiteral("Listening on port 7869 · 1 connection · 1 of 2,000 groups shown");
}

void TestViewText::statusTexts() {
    QFETCH(QString, locale);
    QFETCH(bool, listening);
    QFETCH(int, connections);
    QFETCH(int, entries);
    QFETCH(int, shown);
    QFETCH(int, total);
    QFETCH(bool, groups);
    // The casts are needed because braces refuse the narrowing from int to std::size_t. The
    // members are filled by position: shown, total, then whether the rows are groups.
    const TRowsShown rows{static_cast<std::size_t>(shown), static_cast<std::size_t>(total), groups};
    // Port 0 is what makes the text say "Not listening"; the connections are passed on either way.
    QTEST(statusText(listening ? 7869 : 0, static_cast<std::size_t>(connections),
                     static_cast<std::size_t>(entries), rows, QLocale(locale)),
          "text");
}

void TestViewText::groupTexts() {
    // A group of one report looks like a plain row, so its suffix is empty.
    QCOMPARE(groupSuffix(1), QString());
    QCOMPARE(groupSuffix(2), QStringLiteral(" (×2)"));
    QCOMPARE(groupSuffix(12345), QStringLiteral(" (×12345)")); // plain digits
    TErrorList list;
    list.finish(record("Notice", "/www/x.php3", "5", "m", "", "05/10/1999 19:22"));
    list.finish(record("Notice", "/www/x.php3", "5", "m", "", "06/10/1999 08:01"));
    // The count is an argument of its own: 1500 is printed although the list holds two reports.
    // Unlike the suffix above, the tool tip groups the digits by locale.
    QCOMPARE(groupToolTip(list.entry(0), list.entry(1), 1500, QLocale(QStringLiteral("en_US"))),
             QStringLiteral("First: 05/10/1999 19:22\nLast: 06/10/1999 08:01\n1,500 reports"));
    // The time comes from the sender's line too.
    list.finish(record("Notice", "/www/x.php3", "5", "m", "", "06/10/1999\x1b[2J\xe2\x80\xae"));
    // ESC and the bytes E2 80 AE in the third record's time must come out as U+241B and <U+202E>,
    // just as in the other fields.
    QCOMPARE(groupToolTip(list.entry(0), list.entry(2), 2, QLocale(QStringLiteral("en_US"))),
             QStringLiteral("First: 05/10/1999 19:22\nLast: 06/10/1999\u241b[2J<U+202E>\n2 reports"));
    QCOMPARE(shownOfTotalText(1, 1234567, QLocale(QStringLiteral("en_US"))),
             QStringLiteral("1 of 1,234,567"));
}

// The shared rules against Qt's own UTF-8 decoder, which decides validity and a leading BOM for
// itself: for random bytes (UTF-8 of every length, sequences Qt refuses, BOMs, CRs), the rules
// pick Latin-1 exactly when Qt's decoder reports an error, and the window's texts are what that
// decoder makes of the bytes, Latin-1 after an error, with CR LF as LF and no other CR, and the
// controls (ESC, DEL, C1, bidirectional ones) by their stand-ins.
void TestViewText::windowDecodesByTheSharedRules() {
    // Neighbouring pieces can join into new sequences: E2 82 followed by 80 is a valid three-byte
    // character, although each piece alone is refused. Validity therefore has to be judged on the
    // joined bytes, not piece by piece.
    const std::vector<std::string> pieces = {"a",
                                             "abcdefghij",
                                             "\r",
                                             "\r\n",
                                             "\n",
                                             "\xEF\xBB\xBF",
                                             "\xC3\xB6",
                                             "\xF6",
                                             "\xC3",
                                             "\xE2\x82\xAC",
                                             "\xE2\x82",
                                             "\xF0\x9F\x98\x80",
                                             "\xF4\x8F\xBF\xBF",
                                             "\x80",
                                             "\xC0\x80",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xEF\xBF\xBE",
                                             "\xFF",
                                             "\x1B",
                                             "\x01\t",
                                             "\x7F",
                                             "\xC2\x85",
                                             "\x9B",
                                             "\xE2\x80\xAE",
                                             "\xE2\x80\x8E",
                                             "\xD8\x9C",
                                             "\xE2\x81\xA9",
                                             "\xE2\x90\x9B"};
    std::mt19937 random(29);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        // Takes 0 to 5 pieces, so the empty string is tried as well.
        for (int n = static_cast<int>(random() % 6); n > 0; --n)
            bytes += pieces[random() % pieces.size()];
        const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
        // Stateless makes a sequence cut off at the end, such as a final E2 82, count as an error
        // at once instead of being kept for a next call. A decoder per round keeps an earlier
        // error from carrying over.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The call returns a proxy that decodes only when it is turned into a QString. With auto
        // in place of QString nothing would be decoded yet, and hasError on the next line would be
        // asked too early.
        QString qt = decoder(view);
        const bool qtRefused = decoder.hasError();
        if (qtRefused)
            qt = QString::fromLatin1(view);
        // From here there are two expectations: qt keeps CRs and controls, for fromBytes, and the
        // copy loses them, for screenText.
        QString qtShown = qt;
        qtShown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        qtShown.remove(QLatin1Char('\r'));
        // No CR may be left at this point, since withStandIns would turn it into U+240D.
        qtShown = withStandIns(qtShown);
        const QByteArray printable = QByteArray(bytes.data(), view.size()).toHex(' ');
        // The choice of encoding is checked by itself, because a wrong one need not show in the
        // text: pure ASCII bytes read the same both ways.
        if ((shownEncoding(bytes) == TTextEncoding::Latin1) != qtRefused)
            QFAIL(qPrintable(QStringLiteral("bytes %1: Qt refused them: %2")
                                 .arg(QString::fromLatin1(printable))
                                 .arg(int(qtRefused))));
        if (fromBytes(bytes) != qt || screenText(bytes) != qtShown)
            QFAIL(qPrintable(
                QStringLiteral("bytes %1: \"%2\" and \"%3\", Qt \"%4\" and \"%5\"")
                    .arg(QString::fromLatin1(printable), fromBytes(bytes), screenText(bytes), qt, qtShown)));
    }
}

// The filter against the window's own text: for fields of random bytes (UTF-8, Latin-1, CRs, a
// BOM, controls) and words cut out of what the window shows, the filter keeps a row exactly when the row's
// text or its pane's text holds every word.
void TestViewText::filterSeesWhatTheWindowShows() {
    const std::vector<std::string> pieces = {
        "a",    "B",    "zero", "\r",           "\r\n", "\xC3\xB6",     "\xF6",
        ":",    "(",    ")",    "\xEF\xBB\xBF", " ",    "\xE2\x82\xAC", "\xC3",
        "\x1B", "\x9B", "<U+",  "\xC2\x9B",     "\x7F", "\xE2\x80\xAE"};
    std::mt19937 random(17);
    // The bound is exclusive: bytes(4) joins 0 to 3 pieces. It must be at least 1, as a remainder
    // by zero is undefined.
    auto bytes = [&](int most) {
        std::string out;
        for (int n = static_cast<int>(random() % static_cast<unsigned>(most)); n > 0; --n)
            out += pieces[random() % pieces.size()];
        return out;
    };
    int kept = 0;
    for (int round = 0; round < 4000; ++round) {
        TErrorList list;
        // C++ leaves the order in which these arguments are evaluated open, so another compiler
        // may deal the same random numbers to different fields.
        list.finish(record(bytes(3), bytes(4), bytes(2), bytes(5), bytes(6)));
        const TErrorEntryView entry = list.entry(0);
        std::string line;
        appendDisplayLine(line, entry, TFieldBytes::AsStored);
        // The line is decoded as one piece, so one encoding holds for the whole row: an F6 in any
        // part of it makes a C3 B6 elsewhere read as two Latin-1 characters. The call stack is
        // decoded apart and may differ.
        const QString row = screenText(line);
        const QString pane = screenText(entry.CallStack);
        // Words from what is shown (or from nowhere), split as the filter bar splits them.
        QStringList words;
        // Makes 1 to 3 draws, but a draw can add no word, or two when its slice has white space in
        // the middle.
        for (int w = static_cast<int>(random() % 3); w >= 0; --w) {
            const QString& from = random() % 2 ? row : pane;
            // One draw in four cuts its word from unrelated random bytes, which gives the filter
            // words that the row may not hold.
            const QString source = random() % 4 ? from : screenText(bytes(4));
            // An empty source must not reach the remainder, which would divide by zero. Position 0
            // then gives an empty slice, and the split drops it.
            const int at =
                source.isEmpty() ? 0 : static_cast<int>(random() % static_cast<unsigned>(source.size()));
            // Cuts 1 to 4 UTF-16 units and upper-cases them, so "zero" is looked for as "ZERO" and
            // is found only if the filter ignores ASCII case.
            words += source.mid(at, 1 + static_cast<int>(random() % 4))
                         .toUpper()
                         .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        }
        std::vector<std::string> utf8;
        // Stays true when every draw came out empty: a filter without words has to keep the row.
        bool expected = true;
        for (const QString& word : words) {
            // Words are passed as UTF-8 even if the record's bytes are Latin-1, so "ö" as C3 B6
            // has to find a stored F6.
            utf8.push_back(word.toStdString());
            // Each word may lie in either text, so one word in the row and another in the pane
            // still keep the entry. No word may span the two.
            expected =
                expected && (containsIgnoringAsciiCase(row, word) || containsIgnoringAsciiCase(pane, word));
        }
        // Upper-casing beyond ASCII made some words that no text holds: those must not be found.
        const bool found = TTextFilter(utf8).matches(entry);
        if (found != expected)
            QFAIL(qPrintable(QStringLiteral("row \"%1\" pane \"%2\" words \"%3\": found %4")
                                 .arg(row, pane, words.join(QLatin1Char('|')))
                                 .arg(found)));
        kept += found;
    }
    // Without enough kept rows the comparison would show little more than that the filter rejects
    // things. Changed pieces or odds must still keep more than 500 of the 4000.
    QVERIFY(kept > 500);
}

// Creates a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(TestViewText)
#include "tst_viewtext.moc"
