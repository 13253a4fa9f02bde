#include "app/SourcePane.h"

#include "app/Text.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLayoutItem>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <functional>

namespace vellumark {

namespace {

constexpr int kTabWidth = 8;
constexpr int kGutterPadding = 4;
constexpr int kHeaderSpacing = 2;

} // namespace

QString shownSourceLine(std::string_view bytes, bool cut) {
    // Bytes enough for the characters shown (four at most for each, a tab counting as one), and
    // one more to tell that the line goes on.
    constexpr auto kShownBytes = static_cast<std::size_t>(kMaxShownLineChars) * 4 + 1;
    QString decoded = fromBytes(bytes.substr(0, kShownBytes));
    qsizetype tab = decoded.indexOf(u'\t');
    if (tab >= 0) {
        // The runs between tabs are copied whole; each tab pads to the next stop. What lies past
        // the characters shown is left out.
        QString out;
        out.reserve(std::min(decoded.size() + kTabWidth * 4, kMaxShownLineChars + 1));
        qsizetype from = 0;
        while (tab >= 0 && out.size() <= kMaxShownLineChars) {
            out += QStringView(decoded).sliced(from, tab - from);
            out += QString(kTabWidth - out.size() % kTabWidth, QLatin1Char(' '));
            from = tab + 1;
            tab = decoded.indexOf(u'\t', from);
        }
        if (out.size() <= kMaxShownLineChars)
            out += QStringView(decoded).sliced(from);
        decoded = std::move(out);
    }
    // A multi-byte character cut by the slice above lies past the characters shown.
    const bool longer = bytes.size() > kShownBytes || decoded.size() > kMaxShownLineChars;
    if (longer) {
        decoded.truncate(kMaxShownLineChars);
        // Not between the two halves of a surrogate pair.
        if (decoded.back().isHighSurrogate())
            decoded.chop(1);
    }
    if (cut || longer)
        decoded += QChar(0x2026);
    return decoded;
}

std::size_t sourceWindowDigest(const TSourceWindow& window) {
    std::size_t digest = std::hash<std::uint64_t>{}(window.firstLine);
    for (std::size_t i = 0; i < window.lines.size(); ++i) {
        const bool cut = i < window.cut.size() && window.cut[i];
        const std::size_t h = std::hash<std::string_view>{}(window.lines[i]) ^ std::size_t(cut);
        digest ^= h + 0x9E3779B97F4A7C15u + (digest << 6) + (digest >> 2);
    }
    // 0 stands for no window.
    return digest == 0 ? 1 : digest;
}

TPreparedSourceText prepareSourceText(const TSourceWindow& window, const QFont& font) {
    QString text;
    for (std::size_t i = 0; i < window.lines.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += shownSourceLine(window.lines[i], i < window.cut.size() && window.cut[i]);
    }
    TPreparedSourceText prepared;
    prepared.digest = sourceWindowDigest(window);
    prepared.document = std::make_unique<QTextDocument>();
    QTextDocument& document = *prepared.document;
    document.setUndoRedoEnabled(false);
    document.setDefaultFont(font);
    document.setDocumentLayout(new QPlainTextDocumentLayout(&document));
    // Inserting the lines splits them into blocks, most of the cost; the layout of the lines
    // waits until they are shown.
    document.setPlainText(text);
    // The blocks' layouts are made here too: the text's first pass over the blocks then only
    // clears them.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        block.layout();
    // Tied to no thread, so that the text's thread can take it.
    document.moveToThread(nullptr);
    return prepared;
}

// The gutter beside the lines, which the text paints.
class TLineNumbers : public QWidget {
public:
    explicit TLineNumbers(TSourceText* text) : QWidget(text), m_text(text) {}
    QSize sizeHint() const override { return {m_text->gutterWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent* event) override { m_text->paintGutter(event); }

private:
    TSourceText* m_text;
};

TSourceText::TSourceText(QWidget* parent) : QPlainTextEdit(parent), m_gutter(new TLineNumbers(this)) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setCenterOnScroll(true);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setAccessibleName(tr("Source"));
    connect(this, &QPlainTextEdit::updateRequest, this, &TSourceText::updateGutter);
    setLineNumbers(0, 0);
}

void TSourceText::setLineNumbers(std::uint64_t first, std::uint64_t last) {
    const int before = gutterWidth();
    m_firstLine = first;
    m_lastLine = std::max(first, last);
    // A new margin lays the text out anew: only when the width changes.
    if (const int width = gutterWidth(); width != before) {
        setViewportMargins(width, 0, 0, 0);
        const QRect r = contentsRect();
        m_gutter->setGeometry(QRect(r.left(), r.top(), width, r.height()));
    }
    m_gutter->setVisible(first > 0);
    m_gutter->update();
}

int TSourceText::gutterWidth() const {
    if (m_firstLine == 0)
        return 0;
    const int digits = static_cast<int>(QString::number(m_lastLine).size());
    return 2 * kGutterPadding + digits * fontMetrics().horizontalAdvance(QLatin1Char('9'));
}

QTextCursor TSourceText::centreLine(int number) {
    const QTextBlock block = document()->findBlockByNumber(number);
    // Scrolled first, by whole lines (the scroll bar counts lines), so that the line stands in the
    // middle; the cursor then goes where the view shows it already, and nothing scrolls again.
    const int rowHeight = std::max(1, qRound(blockBoundingRect(block).height()));
    verticalScrollBar()->setValue(std::max(0, number - viewport()->height() / rowHeight / 2));
    QTextCursor cursor(block);
    setTextCursor(cursor);
    return cursor;
}

void TSourceText::takeDocument(std::unique_ptr<QTextDocument> document) {
    document->moveToThread(thread());
    document->setDefaultFont(font());
    // The first document is the text control's, which setDocument deletes; the later ones are
    // this text's, whose blocks are freed after the paint that shows the new one.
    QTextDocument* before = this->document();
    const bool ours = before->parent() == this;
    document->setParent(this);
    setDocument(document.release());
    if (ours)
        before->deleteLater();
}

void TSourceText::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    const QRect r = contentsRect();
    m_gutter->setGeometry(QRect(r.left(), r.top(), gutterWidth(), r.height()));
}

void TSourceText::mouseDoubleClickEvent(QMouseEvent* event) {
    QPlainTextEdit::mouseDoubleClickEvent(event);
    emit doubleClicked();
}

void TSourceText::updateGutter(const QRect& rect, int dy) {
    if (dy != 0)
        m_gutter->scroll(0, dy);
    else
        m_gutter->update(0, rect.y(), m_gutter->width(), rect.height());
}

void TSourceText::paintGutter(QPaintEvent* event) {
    QPainter painter(m_gutter);
    painter.fillRect(event->rect(), palette().color(QPalette::AlternateBase));
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.setFont(font());
    QTextBlock block = firstVisibleBlock();
    auto top = static_cast<int>(blockBoundingGeometry(block).translated(contentOffset()).top());
    const int width = m_gutter->width() - kGutterPadding;
    while (block.isValid() && top <= event->rect().bottom()) {
        const auto height = static_cast<int>(blockBoundingRect(block).height());
        if (block.isVisible() && top + height >= event->rect().top()) {
            const QString number =
                QString::number(m_firstLine + static_cast<std::uint64_t>(block.blockNumber()));
            painter.drawText(0, top, width, fontMetrics().height(), Qt::AlignRight, number);
        }
        block = block.next();
        top += height;
    }
}

TSourcePane::TSourcePane(QWidget* parent)
    : QWidget(parent), m_header(new QLabel(this)), m_text(new TSourceText(this)) {
    // No layout: the header has a fixed size, which only the pane's own resize changes, so that a
    // new header does not lay out the pane, the dock and the window again.
    m_header->setAccessibleName(tr("Source file"));
    m_header->setTextFormat(Qt::PlainText);
    m_header->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setFocusProxy(m_text);
    placeChildren();
    m_readingTimer = new QTimer(this);
    m_readingTimer->setSingleShot(true);
    m_readingTimer->setInterval(kReadingDelayMs);
    connect(m_readingTimer, &QTimer::timeout, this, [this] { showMessage(readingText(m_readingBusy)); });
    connect(m_text, &TSourceText::doubleClicked, this, [this] {
        if (!m_file.isEmpty())
            emit openRequested();
    });
}

int TSourcePane::headerHeight() const {
    if (m_headerHeight < 0) {
        QLabel probe(QStringLiteral("/"));
        probe.setFont(m_header->font());
        probe.setTextInteractionFlags(m_header->textInteractionFlags());
        m_headerHeight = probe.sizeHint().height();
    }
    return m_headerHeight;
}

void TSourcePane::placeChildren() {
    const int header = headerHeight();
    m_header->setFixedSize(width(), header);
    m_header->move(0, 0);
    m_text->setGeometry(0, header + kHeaderSpacing, width(), std::max(0, height() - header - kHeaderSpacing));
}

// The hints a layout would give: the text's as its size policy makes them (the window lets it
// shrink to nothing), under the header's height; the header asks for no width.
QSize TSourcePane::sizeHint() const {
    const QSize text = QWidgetItem(m_text).sizeHint();
    return {text.width(), headerHeight() + kHeaderSpacing + text.height()};
}

QSize TSourcePane::minimumSizeHint() const {
    const QSize text = QWidgetItem(m_text).minimumSize();
    return {text.width(), headerHeight() + kHeaderSpacing + text.height()};
}

void TSourcePane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChildren();
}

void TSourcePane::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_headerHeight = -1;
        placeChildren();
        updateGeometry();
    }
}

QString TSourcePane::header() const {
    return m_header->text();
}

QString TSourcePane::readingText(bool allReadersBusy) {
    return allReadersBusy ? tr("Reading ... (every reader is still busy with an earlier file)")
                          : tr("Reading ...");
}

void TSourcePane::clearFile() {
    m_file.clear();
    m_line = 0;
    m_header->clear();
    m_text->setExtraSelections({});
    m_text->setLineNumbers(0, 0);
}

void TSourcePane::showMessage(const QString& message) {
    m_readingTimer->stop();
    // The short text first, so that taking the gutter away lays out only it.
    m_text->setExtraSelections({});
    m_text->setPlainText(message);
    m_textKey = {};
    clearFile();
}

void TSourcePane::showReading(bool allReadersBusy) {
    // The pane shows no file from now on; what it shows goes only if the read takes a while, so
    // that a read from the cache replaces it without a flash of "Reading ...".
    m_file.clear();
    m_line = 0;
    m_readingBusy = allReadersBusy;
    m_readingTimer->start();
}

bool TSourcePane::reading() const {
    return m_readingTimer->isActive();
}

void TSourcePane::showWindow(const QString& path, const TSourceWindow& window, std::uint64_t line,
                             const QColor& mark, TPreparedSourceText prepared) {
    m_readingTimer->stop();
    m_text->setExtraSelections({});
    // Another line of the window the text holds already (entries of the same file, one after
    // another) moves only the mark.
    const std::size_t digest = prepared.document ? prepared.digest : sourceWindowDigest(window);
    const TTextKey key{path, window.firstLine, window.lines.size(), digest};
    if (key != m_textKey) {
        if (!prepared.document)
            prepared = prepareSourceText(window, m_text->font());
        // The gutter first: the text is laid out once, at its width.
        m_text->setLineNumbers(window.firstLine, window.lines.empty() ? window.firstLine : window.lastLine());
        m_text->takeDocument(std::move(prepared.document));
        m_textKey = key;
    }
    m_file = path;
    m_line = line;
    m_header->setText(line > 0 ? tr("%1 at line %2").arg(path).arg(line) : path);

    if (line < window.firstLine || line > window.lastLine())
        return;
    const QTextCursor cursor = m_text->centreLine(static_cast<int>(line - window.firstLine));
    QTextEdit::ExtraSelection marked;
    marked.cursor = cursor;
    marked.format.setProperty(QTextFormat::FullWidthSelection, true);
    if (mark.isValid()) {
        QColor tint = mark;
        tint.setAlpha(64);
        marked.format.setBackground(tint);
    } else {
        marked.format.setBackground(palette().color(QPalette::Highlight));
        marked.format.setForeground(palette().color(QPalette::HighlightedText));
    }
    m_text->setExtraSelections({marked});
}

} // namespace vellumark
