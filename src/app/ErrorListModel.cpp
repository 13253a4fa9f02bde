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

namespace {

// One batch per display frame at most.
constexpr int kFrameMs = 16;

} // namespace

TErrorListModel::TErrorListModel(TErrorList& list, QObject* parent)
    : QAbstractListModel(parent), m_list(list), m_generation(list.generation()),
      m_frameTimer(new QTimer(this)), m_errorColour(errorRed(QPalette())) {
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setTimerType(Qt::PreciseTimer);
    connect(m_frameTimer, &QTimer::timeout, this, [this] { flush(); });
}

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
    if (m_flushPending ||
        (m_list.generation() == m_generation && m_list.count() == static_cast<std::size_t>(m_rows)))
        return;
    m_flushPending = true;
    const qint64 sinceMs = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : kFrameMs;
    if (sinceMs >= kFrameMs)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_flushPending)
                    flush();
            },
            Qt::QueuedConnection);
    else
        m_frameTimer->start(static_cast<int>(kFrameMs - sinceMs));
}

bool TErrorListModel::flush() {
    m_flushPending = false;
    m_frameTimer->stop();
    // The entries the view knew are gone when the list was cleared behind it.
    if (m_list.generation() != m_generation) {
        beginResetModel();
        m_generation = m_list.generation();
        m_rows = 0;
        endResetModel();
    }
    const int count = static_cast<int>(m_list.count());
    if (count <= m_rows)
        return false;
    const int first = m_rows;
    beginInsertRows(QModelIndex(), first, count - 1);
    m_rows = count;
    endInsertRows();
    emit rowsFlushed(first, count - 1);
    m_sinceFlush.start();
    return true;
}

void TErrorListModel::clearList(const std::function<void()>& clear) {
    beginResetModel();
    m_rows = 0;
    try {
        if (clear)
            clear();
        else
            m_list.clear();
    } catch (...) {
        // What is still listed comes back with the next batch.
        endResetModel();
        throw;
    }
    m_generation = m_list.generation();
    endResetModel();
}

} // namespace vellumark
