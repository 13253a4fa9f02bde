#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QPalette;
class QTimer;

namespace vellumark {

class TErrorList;

// The red of error rows: dark on a light base colour, light on a dark one, so it stays readable.
QColor errorRed(const QPalette& palette);

// The rows of lbxErrors: an adapter over the capture core's error list that stores nothing per
// row. The list grows under it on the listener's thread; the rows reach the view in batches, at
// most one beginInsertRows per display frame however fast the entries come.
class TErrorListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TErrorListModel(TErrorList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Rows drawn in errorRed when their ErrorType is an error kind; off: every row in the
    // palette's text colour.
    void setErrorsRed(bool on) { m_errorsRed = on; }
    bool errorsRed() const { return m_errorsRed; }
    void setErrorColour(const QColor& colour) { m_errorColour = colour; }

    // Entries were added to the list: announce them on the next pass of the event loop, or once
    // a frame has passed since the last batch. Any number of calls before then give one batch.
    void scheduleFlush();
    // Announces every entry that the view does not know yet, now. Returns whether there were any.
    bool flush();
    bool flushPending() const { return m_flushPending; }

    // Empties the list (New log, closing the window): clear empties it, on the thread that writes
    // it, while the model shows no rows; without one the list is cleared here.
    void clearList(const std::function<void()>& clear = {});

signals:
    // Emitted by flush() after rows [first, last] were inserted.
    void rowsFlushed(int first, int last);

private:
    TErrorList& m_list;
    int m_rows = 0;                 // rows announced to the view
    std::uint64_t m_generation = 0; // the list's generation those rows belong to
    bool m_flushPending = false;
    QTimer* m_frameTimer;
    QElapsedTimer m_sinceFlush;
    bool m_errorsRed = false;
    QColor m_errorColour;
    mutable std::string m_scratch; // the display line being built
};

} // namespace vellumark
