#include "app/ErrorListModel.h"

#include "app/Text.h"
#include "capture/ErrorKind.h"
#include "capture/ErrorList.h"

#include <QElapsedTimer>
#include <QPalette>
#include <QTimer>

namespace vellumark {

QColor errorRed(const QPalette& palette) {
    const bool darkBase = palette.color(QPalette::Base).lightness() < 128;
    return darkBase ? QColor(0xff, 0x6b, 0x6b) : QColor(0xc0, 0x00, 0x00);
}

TErrorListModel::TErrorListModel(TErrorList& list, QObject* parent)
    : QAbstractListModel(parent), m_list(list), m_errorColour(errorRed(QPalette())) {}

int TErrorListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows;
}

QVariant TErrorListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows)
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        m_scratch.clear();
        appendDisplayLine(m_scratch, m_list.entry(static_cast<std::size_t>(index.row())));
        return screenText(m_scratch);
    }
    case Qt::ForegroundRole:
        if (m_errorsRed &&
            errorKindOf(m_list.entry(static_cast<std::size_t>(index.row())).ErrorType) == TErrorKind::Error)
            return m_errorColour;
        return {};
    default:
        return {};
    }
}

void TErrorListModel::scheduleFlush() {
    if (m_flushPending || m_list.count() == static_cast<std::size_t>(m_rows))
        return;
    m_flushPending = true;
    // The view lays out all its rows again at every insertion (tens of milliseconds with a million
    // rows): after a costly batch the next one waits four times as long, so a flood of reports
    // leaves most of the thread to the user.
    const qint64 sinceMs = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : 0;
    const qint64 waitMs = 4 * m_lastFlushMs - sinceMs;
    if (waitMs <= 0)
        QMetaObject::invokeMethod(
            this, [this] { flush(); }, Qt::QueuedConnection);
    else
        QTimer::singleShot(waitMs, this, [this] { flush(); });
}

bool TErrorListModel::flush() {
    m_flushPending = false; // a queued call that comes after an explicit flush finds nothing to do
    const int count = static_cast<int>(m_list.count());
    if (count <= m_rows)
        return false;
    const int first = m_rows;
    QElapsedTimer cost;
    cost.start();
    beginInsertRows(QModelIndex(), first, count - 1);
    m_rows = count;
    endInsertRows();
    emit rowsFlushed(first, count - 1); // the newest row is scrolled into view: the layout runs here
    m_lastFlushMs = cost.elapsed();
    m_sinceFlush.start();
    return true;
}

void TErrorListModel::clearList() {
    beginResetModel();
    m_list.clear();
    m_rows = 0;
    m_lastFlushMs = 0; // an empty view lays out at once
    endResetModel();
}

} // namespace vellumark
