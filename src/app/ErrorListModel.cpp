/*
 * Feeds a list view from the capture core's growing error list, in batches. scheduleFlush()
 * arranges a call of take(), which hands the new entries to m_shown; m_shown reports the resulting
 * row changes to TChanges, which turns them into the model's signals. m_flushPending marks a batch
 * that is still due, and m_generation tells whether the list was cleared since the rows were
 * built. Changes of grouping, kinds or filter bypass this path and reset the model.
 */
#include "app/ErrorListModel.h"

#include "app/Text.h"
#include "app/ViewText.h"
#include "capture/ErrorKind.h"
#include "capture/ErrorList.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QPalette>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace vellumark {

QColor errorRed(const QPalette& palette) {
    const bool darkBase = palette.color(QPalette::Base).lightness() < 128;
    return darkBase ? QColor(0xff, 0x6b, 0x6b) : QColor(0xc0, 0x00, 0x00);
}

namespace {

// One batch per display frame at most.
constexpr int kFrameMs = 16;
// A batch that arrives in a flood is taken this many entries at a time, for at most this long in
// one pass of the event loop.
constexpr std::size_t kSliceEntries = 4096;
constexpr qint64 kPassBudgetMs = 3;

} // namespace

TErrorListModel::TErrorListModel(TErrorList& list, QObject* parent)
    : QAbstractListModel(parent), m_list(list), m_shown(list), m_generation(list.generation()),
      m_frameTimer(new QTimer(this)), m_errorColour(errorRed(QPalette())) {
    m_frameTimer->setSingleShot(true);
    // The intervals are 16 ms at most, where the tolerance of a coarse timer would show.
    m_frameTimer->setTimerType(Qt::PreciseTimer);
    connect(m_frameTimer, &QTimer::timeout, this, [this] { take(kPassBudgetMs); });
}

int TErrorListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_shown.rowCount());
}

QVariant TErrorListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    switch (role) {
    case Qt::DisplayRole: {
        // A group's entries all have its first entry's display line.
        m_scratch.clear();
        // The buffer is a member reused from call to call, so data() must not run on two threads
        // at once.
        appendDisplayLine(m_scratch, m_list.entry(m_shown.entryAt(row)), TFieldBytes::AsStored);
        QString text = screenText(m_scratch);
        if (const TErrorGroups::TGroup* group = m_shown.groupAt(row))
            text += groupSuffix(group->count);
        return text;
    }
    case Qt::ToolTipRole:
        if (const TErrorGroups::TGroup* group = m_shown.groupAt(row))
            return groupToolTip(m_list.entry(group->first), m_list.entry(group->latest), group->count,
                                QLocale());
        return {};
    case Qt::ForegroundRole:
        if (m_errorsRed && m_shown.kindAt(row) == TErrorKind::Error)
            return m_errorColour;
        return {};
    default:
        return {};
    }
}

int TErrorListModel::rowOfEntry(std::size_t entry) const {
    const std::optional<std::size_t> row = m_shown.rowOfEntry(entry);
    return row ? static_cast<int>(*row) : -1;
}

template <class Change> void TErrorListModel::relayout(Change&& change) {
    // The reset ends even when the change fails (out of memory): the view must not be left
    // waiting for rows that never come.
    struct TEndReset {
        TErrorListModel& model;
        ~TEndReset() { model.endResetModel(); }
    };
    beginResetModel();
    // Created only after beginResetModel(), so its destructor ends a reset that has really begun,
    // on a normal return and on an exception alike.
    const TEndReset end{*this};
    change();
}

void TErrorListModel::setGrouped(bool grouped) {
    relayout([&] { m_shown.setGrouped(grouped); });
}

void TErrorListModel::setKinds(const TKindsShown& kinds) {
    relayout([&] { m_shown.setKinds(kinds); });
}

void TErrorListModel::setFilter(TTextFilter filter) {
    relayout([&] { m_shown.setFilter(std::move(filter)); });
}

QModelIndexList TErrorListModel::match(const QModelIndex& start, int role, const QVariant& value, int hits,
                                       Qt::MatchFlags flags) const {
    // The mask strips options such as wrapping from the flags. A search for "w" returns at once,
    // while "[W" or an empty text goes on to the full search.
    if (role == Qt::DisplayRole && (flags & Qt::MatchTypeMask) == Qt::MatchStartsWith) {
        const QString text = value.toString();
        if (!text.isEmpty() && !text.startsWith(QLatin1Char('[')))
            return {};
    }
    return QAbstractListModel::match(start, role, value, hits, flags);
}

void TErrorListModel::takeOnTheNextPass() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A flush() that ran in the meantime has cleared the flag, and this call then has
            // nothing to do.
            if (m_flushPending)
                take(kPassBudgetMs);
        },
        Qt::QueuedConnection);
}

void TErrorListModel::scheduleFlush() {
    // The count alone is not enough: a list cleared and refilled to the same number of entries
    // would look unchanged without the generation.
    if (m_flushPending || (m_list.generation() == m_generation && m_list.count() == m_shown.entryCount()))
        return;
    m_flushPending = true;
    // Before the first batch the clock is not running, which counts as a full frame passed. If the
    // last batch ended 10 ms ago, the timer waits the remaining 6 ms.
    const qint64 sinceMs = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : kFrameMs;
    if (sinceMs >= kFrameMs)
        takeOnTheNextPass();
    else
        m_frameTimer->start(static_cast<int>(kFrameMs - sinceMs));
}

bool TErrorListModel::take(qint64 budgetMs) {
    m_flushPending = false;
    m_frameTimer->stop();
    // The entries the rows knew are gone when the list was cleared behind them.
    if (m_list.generation() != m_generation) {
        beginResetModel();
        m_generation = m_list.generation();
        m_shown.clear();
        endResetModel();
    }
    const std::size_t first = m_shown.entryCount();
    // Read once: entries added while this batch is being taken are left for a later one.
    const std::size_t count = m_list.count();
    if (count <= first)
        return false;
    QElapsedTimer spent;
    spent.start();
    TChanges changes(*this);
    std::size_t end = first;
    while (end < count) {
        // The time is checked after a slice, so each call makes progress however small the budget.
        // With 10000 new entries the slices end at 4096, 8192 and 10000; if the budget runs out
        // after the second, the last 1808 wait for the next pass.
        end = std::min(count, end + kSliceEntries);
        m_shown.absorb(end, changes);
        if (budgetMs > 0 && spent.elapsed() >= budgetMs)
            break;
    }
    if (changes.appendedFirst >= 0)
        emit rowsFlushed(changes.appendedFirst, changes.appendedLast);
    emit entriesFlushed(first, end);
    // Restarted after the signals, so the time their handlers take does not count towards the next
    // frame.
    m_sinceFlush.start();
    if (end < count) {
        m_flushPending = true;
        takeOnTheNextPass();
    }
    return true;
}

void TErrorListModel::clearList(const std::function<void()>& clear) {
    beginResetModel();
    // The rows go before the list does, so none of them refers to an entry that clear is removing.
    m_shown.clear();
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
    // Read after the clearing, so that the next take() does not mistake it for one behind the
    // model's back and reset again.
    m_generation = m_list.generation();
    endResetModel();
}

void TErrorListModel::TChanges::beginInsertRows(std::size_t first, std::size_t last) {
    m_model.beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
    // The new rows are not counted yet, so a first row equal to rowCount() means an addition at
    // the end. Rows 100 to 149 and then 150 to 159 added there are reported as one range, 100 to
    // 159.
    if (static_cast<int>(first) == m_model.rowCount()) {
        appendedFirst = appendedFirst < 0 ? static_cast<int>(first) : appendedFirst;
        appendedLast = static_cast<int>(last);
    }
}

void TErrorListModel::TChanges::endInsertRows() {
    m_model.endInsertRows();
}

void TErrorListModel::TChanges::beginRemoveRows(std::size_t first, std::size_t last) {
    m_model.beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
}

void TErrorListModel::TChanges::endRemoveRows() {
    m_model.endRemoveRows();
}

void TErrorListModel::TChanges::rowsChanged(std::size_t first, std::size_t last) {
    // Sent without a list of roles, which tells views that any of the rows' data may have changed.
    emit m_model.dataChanged(m_model.index(static_cast<int>(first)), m_model.index(static_cast<int>(last)));
}

} // namespace vellumark
