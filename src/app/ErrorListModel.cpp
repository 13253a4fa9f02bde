#include "ErrorListModel.h"

#include "ErrorList.h"
#include "Text.h"

#include <QPalette>

namespace vellumark {

namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

bool IsErrorKind(std::string_view errorType) {
    return equalsIgnoringAsciiCase(errorType, "error") || equalsIgnoringAsciiCase(errorType, "parse") ||
           equalsIgnoringAsciiCase(errorType, "core-error");
}

QColor ErrorRed(const QPalette& palette) {
    const bool darkBase = palette.color(QPalette::Base).lightness() < 128;
    return darkBase ? QColor(0xff, 0x6b, 0x6b) : QColor(0xc0, 0x00, 0x00);
}

TErrorListModel::TErrorListModel(TErrorList& list, QObject* parent)
    : QAbstractListModel(parent), m_list(list), m_errorColour(ErrorRed(QPalette())) {}

int TErrorListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows;
}

QVariant TErrorListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows)
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        m_scratch.clear();
        AppendDisplayLine(m_scratch, m_list.Entry(static_cast<std::size_t>(index.row())));
        return FromBytes(m_scratch);
    }
    case Qt::ForegroundRole:
        if (m_errorsRed && IsErrorKind(m_list.Entry(static_cast<std::size_t>(index.row())).ErrorType))
            return m_errorColour;
        return {};
    default:
        return {};
    }
}

void TErrorListModel::scheduleFlush() {
    if (m_flushPending || m_list.Count() == static_cast<std::size_t>(m_rows))
        return;
    m_flushPending = true;
    QMetaObject::invokeMethod(
        this, [this] { flush(); }, Qt::QueuedConnection);
}

bool TErrorListModel::flush() {
    m_flushPending = false; // a queued call that comes after an explicit flush finds nothing to do
    const int count = static_cast<int>(m_list.Count());
    if (count <= m_rows)
        return false;
    const int first = m_rows;
    beginInsertRows(QModelIndex(), first, count - 1);
    m_rows = count;
    endInsertRows();
    emit rowsFlushed(first, count - 1);
    return true;
}

void TErrorListModel::clearList() {
    beginResetModel();
    m_list.Clear();
    m_rows = 0;
    endResetModel();
}

} // namespace vellumark
