#pragma once

#include "find/ShownRows.h"

#include <QAbstractListModel>
#include <QColor>
#include <QElapsedTimer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QPalette;
class QTimer;

namespace vellumark {

class TErrorList;

// The red of error rows: dark on a light base colour, light on a dark one, so it stays readable.
QColor errorRed(const QPalette& palette);

// The rows of lbxErrors: an adapter over the capture core's error list and the rows it shows
// (every entry, or a row per group of identical reports, less the kinds hidden and what the
// filter leaves out), storing nothing per row. The list grows under it on the listener's thread;
// the entries reach the rows in batches, at most one per display frame however fast they come.
class TErrorListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TErrorListModel(TErrorList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // As QAbstractItemModel's, but a search of the rows' starts for text that no row can start
    // with (every row begins with "[" and its kind) answers at once instead of reading every row:
    // the list's type-ahead asks it at each key.
    QModelIndexList match(const QModelIndex& start, int role, const QVariant& value, int hits = 1,
                          Qt::MatchFlags flags = Qt::MatchFlags(Qt::MatchStartsWith |
                                                                Qt::MatchWrap)) const override;

    // Rows drawn in errorRed when their ErrorType is an error kind; off: every row in the
    // palette's text colour.
    void setErrorsRed(bool on) { m_errorsRed = on; }
    bool errorsRed() const { return m_errorsRed; }
    void setErrorColour(const QColor& colour) { m_errorColour = colour; }

    // What the rows show. Each change lays the rows out anew (a model reset).
    const TShownRows& shownRows() const { return m_shown; }
    void setGrouped(bool grouped);
    void setKinds(const TKindsShown& kinds);
    void setFilter(TTextFilter filter);

    // The entry a row stands for (a group's newest), and the row that shows an entry (its
    // group's), -1 when none does.
    std::size_t entryAt(int row) const { return m_shown.entryAt(static_cast<std::size_t>(row)); }
    int rowOfEntry(std::size_t entry) const;
    // The next shown row after `row` (before it, when not forward) whose kind is an error.
    std::optional<std::size_t> nextErrorRow(std::optional<std::size_t> row, bool forward) const {
        return m_shown.nextErrorRow(row, forward);
    }
    // Entries taken into the rows so far.
    std::size_t entryCount() const { return m_shown.entryCount(); }

    // Entries were added to the list: take them on the next pass of the event loop, or once a
    // frame has passed since the last batch. Any number of calls before then give one batch.
    void scheduleFlush();
    // Takes every entry that the rows do not know yet, now. Returns whether there were any.
    bool flush() { return take(0); }
    bool flushPending() const { return m_flushPending; }

    // Empties the list (New log, closing the window): clear empties it, on the thread that writes
    // it, while the model shows no rows; without one the list is cleared here.
    void clearList(const std::function<void()>& clear = {});

signals:
    // Emitted by flush() after rows [first, last] were added at the end.
    void rowsFlushed(int first, int last);
    // Emitted by flush() after it took entries [first, end) into the rows.
    void entriesFlushed(std::size_t first, std::size_t end);

private:
    // Takes the new entries in slices until all are in or budgetMs (0: no limit) has passed; what
    // is left is taken in the next pass of the event loop, so that a flood never holds the thread
    // for long.
    bool take(qint64 budgetMs);
    // Takes what is pending on the next pass of the event loop, unless a flush came first.
    void takeOnTheNextPass();
    // Lays the rows out anew by `change`, within one model reset.
    template <class Change> void relayout(Change&& change);

    // Hands the rows' changes on as the model's signals.
    class TChanges : public TRowObserver {
    public:
        explicit TChanges(TErrorListModel& model) : m_model(model) {}
        void beginInsertRows(std::size_t first, std::size_t last) override;
        void endInsertRows() override;
        void beginRemoveRows(std::size_t first, std::size_t last) override;
        void endRemoveRows() override;
        void rowsChanged(std::size_t first, std::size_t last) override;

        int appendedFirst = -1; // the first row added at the end in this batch
        int appendedLast = -1;

    private:
        TErrorListModel& m_model;
    };

    TErrorList& m_list;
    TShownRows m_shown;
    std::uint64_t m_generation = 0; // the list's generation the rows belong to
    bool m_flushPending = false;
    QTimer* m_frameTimer;
    QElapsedTimer m_sinceFlush;
    bool m_errorsRed = false;
    QColor m_errorColour;
    mutable std::string m_scratch; // the display line being built
};

} // namespace vellumark
