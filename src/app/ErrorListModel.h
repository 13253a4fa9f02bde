#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QElapsedTimer>

#include <string>
#include <string_view>

class QPalette;

namespace vellumark {

class TErrorList;

// The red of error rows: dark on a light base colour, light on a dark one, so it stays readable.
QColor errorRed(const QPalette& palette);

// The rows of lbxErrors: an adapter over the capture core's error list that stores nothing per
// row. The list grows under it while reports are read; the rows reach the view in batches, one
// beginInsertRows per pass of the event loop, because the interpreter writes a line per write and
// a batch per read would be a batch per line.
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

    // Entries were added to the list: announce them on the next pass of the event loop. Any
    // number of calls before that pass give one insertion.
    void scheduleFlush();
    // Announces every entry that the view does not know yet, now. Returns whether there were any.
    bool flush();
    bool flushPending() const { return m_flushPending; }

    // Empties the list (New log, closing the window).
    void clearList();

signals:
    // Emitted by flush() after rows [first, last] were inserted.
    void rowsFlushed(int first, int last);

private:
    TErrorList& m_list;
    int m_rows = 0; // rows announced to the view
    bool m_flushPending = false;
    qint64 m_lastFlushMs = 0; // what the last batch cost, the view's layout included
    QElapsedTimer m_sinceFlush;
    bool m_errorsRed = false;
    QColor m_errorColour;
    mutable std::string m_scratch; // the display line being built
};

} // namespace vellumark
