#include "app/SourcePane.h"

#include "app/Text.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace vellumark {

namespace {

constexpr int kTabWidth = 8;
constexpr int kGutterPadding = 4;

} // namespace

QString shownSourceLine(std::string_view bytes, bool cut) {
    const QString decoded = fromBytes(bytes);
    QString out;
    out.reserve(decoded.size());
    for (const QChar c : decoded) {
        if (c == u'\t')
            out += QString(kTabWidth - out.size() % kTabWidth, QLatin1Char(' '));
        else
            out += c;
    }
    if (cut)
        out += QChar(0x2026);
    return out;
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
    setFirstLineNumber(0);
}

void TSourceText::setFirstLineNumber(std::uint64_t number) {
    m_firstLine = number;
    setViewportMargins(gutterWidth(), 0, 0, 0);
    m_gutter->setVisible(number > 0);
    m_gutter->update();
}

int TSourceText::gutterWidth() const {
    if (m_firstLine == 0)
        return 0;
    const std::uint64_t last = m_firstLine + static_cast<std::uint64_t>(std::max(0, blockCount() - 1));
    const int digits = static_cast<int>(QString::number(last).size());
    return 2 * kGutterPadding + digits * fontMetrics().horizontalAdvance(QLatin1Char('9'));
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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_header->setAccessibleName(tr("Source file"));
    m_header->setTextFormat(Qt::PlainText);
    m_header->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_header->setMinimumWidth(0);
    m_header->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(m_header);
    layout->addWidget(m_text, 1);
    setFocusProxy(m_text);
    connect(m_text, &TSourceText::doubleClicked, this, [this] {
        if (!m_file.isEmpty())
            emit openRequested();
    });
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
    m_text->setFirstLineNumber(0);
}

void TSourcePane::showMessage(const QString& message) {
    clearFile();
    m_text->setPlainText(message);
}

void TSourcePane::showReading(bool allReadersBusy) {
    showMessage(readingText(allReadersBusy));
}

void TSourcePane::showWindow(const QString& path, const TSourceWindow& window, std::uint64_t line,
                             const QColor& mark) {
    clearFile();
    QString text;
    for (std::size_t i = 0; i < window.lines.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += shownSourceLine(window.lines[i], i < window.cut.size() && window.cut[i]);
    }
    m_text->setPlainText(text);
    m_text->setFirstLineNumber(window.firstLine);
    m_file = path;
    m_line = line;
    m_header->setText(line > 0 ? tr("%1 at line %2").arg(path).arg(line) : path);

    if (line < window.firstLine || line > window.lastLine())
        return;
    const QTextBlock block = m_text->document()->findBlockByNumber(static_cast<int>(line - window.firstLine));
    QTextCursor cursor(block);
    m_text->setTextCursor(cursor);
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
    m_text->centerCursor();
}

} // namespace vellumark
