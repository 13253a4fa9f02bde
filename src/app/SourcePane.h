#pragma once

#include "source/SourceFile.h"

#include <QColor>
#include <QFont>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>

class QLabel;
class QTextDocument;
class QTimer;

namespace vellumark {

// The characters of a line the pane shows at most, the rest cut off: a window of lines that long
// would take the text layout a second.
inline constexpr qsizetype kMaxShownLineChars = 2000;

// A line of a file as the pane shows it: decoded as the rows are, its tabs stops every eight
// columns, cut after kMaxShownLineChars; a line that is cut (here or by the reader) ends in "…".
QString shownSourceLine(std::string_view bytes, bool cut);

// What tells one window of lines from another: its first line and a digest of its lines.
std::size_t sourceWindowDigest(const TSourceWindow& window);

// The text of a window as TSourceText shows it, built ahead: on any thread, since the document
// is tied to none until the text takes it.
struct TPreparedSourceText {
    std::size_t digest = 0; // sourceWindowDigest of the window it holds
    std::unique_ptr<QTextDocument> document;
};
TPreparedSourceText prepareSourceText(const TSourceWindow& window, const QFont& font);

// The text of the pane: read-only lines with their numbers in a gutter on the left.
class TSourceText : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TSourceText(QWidget* parent = nullptr);

    // The numbers the gutter gives the first and the last line; first 0 for no gutter. Set before
    // the text, the gutter has its width at once.
    void setLineNumbers(std::uint64_t first, std::uint64_t last);
    std::uint64_t firstLineNumber() const { return m_firstLine; }
    int gutterWidth() const;
    // Scrolls line `number` (from 0) into the middle of the view and puts the cursor at its start.
    QTextCursor centreLine(int number);
    // Shows the prepared document in place of the one shown; the one before goes once the events
    // of the moment are done.
    void takeDocument(std::unique_ptr<QTextDocument> document);

signals:
    void doubleClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    friend class TLineNumbers;
    void paintGutter(QPaintEvent* event);
    void updateGutter(const QRect& rect, int dy);

    QWidget* m_gutter;
    std::uint64_t m_firstLine = 0;
    std::uint64_t m_lastLine = 0;
};

// The lines of a file around one of them, that line in the middle and marked, under a header
// that names the file and the line; or the one line that says why there is no file to show.
// Shows what it is given and reads nothing itself; it never changes a file.
class TSourcePane : public QWidget {
    Q_OBJECT
public:
    explicit TSourcePane(QWidget* parent = nullptr);

    // The window of the local file path, line marked: in mark's colour when it is valid, else in
    // the palette's highlight. Line 0 marks none. The text is taken from prepared when it holds
    // this window, else built here.
    void showWindow(const QString& path, const TSourceWindow& window, std::uint64_t line,
                    const QColor& mark = {}, TPreparedSourceText prepared = {});
    // The digest of the window the text holds; 0 while it holds a message. A window of that
    // digest need not be prepared.
    std::size_t shownDigest() const { return m_textKey.digest; }
    // Nothing to show, and why.
    void showMessage(const QString& message);
    // A read runs; allReadersBusy: it waits for a reader still busy with an earlier file. The pane
    // shows no file from now on, and says "Reading ..." once the read has taken kReadingDelayMs.
    void showReading(bool allReadersBusy = false);
    // Whether showReading waits to say so.
    bool reading() const;
    static constexpr int kReadingDelayMs = 50;

    TSourceText* text() const { return m_text; }
    QString header() const;
    // The file and line shown; an empty file while the pane shows none.
    const QString& shownFile() const { return m_file; }
    std::uint64_t shownLine() const { return m_line; }

    static QString readingText(bool allReadersBusy);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A double-click in the lines: open the file shown in the editor.
    void openRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void clearFile();
    // The header above the text, at the height of one line whatever it says.
    void placeChildren();
    int headerHeight() const;

    // What the text holds: a window of a file, told apart by its place and a digest of its
    // lines; empty for a message.
    struct TTextKey {
        QString path;
        std::uint64_t firstLine = 0;
        std::size_t lines = 0;
        std::size_t digest = 0;
        bool operator==(const TTextKey&) const = default;
    };

    QLabel* m_header;
    mutable int m_headerHeight = -1; // measured on first use, anew when the font changes
    TSourceText* m_text;
    QTimer* m_readingTimer = nullptr;
    bool m_readingBusy = false;
    TTextKey m_textKey;
    QString m_file;
    std::uint64_t m_line = 0;
};

} // namespace vellumark
