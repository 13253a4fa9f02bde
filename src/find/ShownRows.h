#pragma once

#include "capture/ErrorKind.h"
#include "capture/ErrorList.h"
#include "find/ErrorGroups.h"
#include "find/RankedBits.h"
#include "find/TextFilter.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vellumark {

// Which kinds of entry the list shows; entries of another kind follow notices.
struct TKindsShown {
    bool errors = true;
    bool warnings = true;
    bool notices = true;

    bool shows(TErrorKind kind) const;
    bool all() const { return errors && warnings && notices; }
    bool operator==(const TKindsShown&) const = default;
};

// Told of every change to the rows, in the order of a list model: each begin comes before the
// rows change and its end after.
class TRowObserver {
public:
    virtual ~TRowObserver() = default;
    virtual void beginInsertRows(std::size_t first, std::size_t last) = 0;
    virtual void endInsertRows() = 0;
    virtual void beginRemoveRows(std::size_t first, std::size_t last) = 0;
    virtual void endRemoveRows() = 0;
    // The text of rows in [first, last] changed (a group took another entry).
    virtual void rowsChanged(std::size_t first, std::size_t last) = 0;
};

// The rows the list shows: every entry, or one row per group of identical reports, less the
// kinds not shown and the rows the filter words leave out, in the order of the entries (of each
// group's first entry). An arriving entry costs O(its size); a group that takes it keeps its row
// and is tested again. Changing the choices builds the rows again, over several threads when the
// list is long; the groups exist only while grouping is on, and are made when it is switched on.
class TShownRows {
public:
    // The rows of entries of `list`, which must outlive them.
    explicit TShownRows(const TErrorList& list) : m_list(list), m_groups(list) {}

    // Entries [entryCount(), count) of the list have arrived.
    void absorb(std::size_t count, TRowObserver& observer);
    // The list was emptied: no rows; the choices stay.
    void clear();

    // Each choice builds the rows anew (for the model: a reset).
    void setGrouped(bool grouped);
    void setKinds(const TKindsShown& kinds);
    void setFilter(TTextFilter filter);
    bool grouped() const { return m_grouped; }
    const TKindsShown& kinds() const { return m_kinds; }

    // The threads that may build the rows: 0 (the default) for as many as the machine runs at
    // once, 1 for the calling thread alone.
    void setThreads(unsigned threads) { m_threads = threads; }

    // Entries taken so far.
    std::size_t entryCount() const { return m_entryKinds.size(); }
    // Rows shown, and all rows there are (entries, or groups while grouping is on).
    std::size_t rowCount() const { return m_shown.ones(); }
    std::size_t totalRows() const { return m_shown.size(); }

    // What a row shows: an entry's index, or while grouping a group's index.
    std::size_t itemAt(std::size_t row) const { return m_shown.allOnes() ? row : m_shown.select(row); }
    // The entry a row stands for: its own, or its group's newest (the one whose call stack it
    // shows, that Copy copies and the next error goes by).
    std::size_t entryAt(std::size_t row) const;
    // The group a row shows while grouping, nullptr otherwise.
    const TErrorGroups::TGroup* groupAt(std::size_t row) const;
    TErrorKind kindAt(std::size_t row) const;
    // The row that shows the entry (while grouping, its group's row), if one does.
    std::optional<std::size_t> rowOfEntry(std::size_t entry) const;

    // The next shown row after `row` (before it, when not forward) whose kind is an error. With
    // no row the search starts above the first row (below the last).
    std::optional<std::size_t> nextErrorRow(std::optional<std::size_t> row, bool forward) const;

    // Bytes held for the groups alone, and for everything (kinds and shown rows too).
    std::size_t groupingBytes() const;
    std::size_t memoryBytes() const;

private:
    std::size_t itemCount() const { return m_grouped ? m_groups.size() : m_entryKinds.size(); }
    // An item's kind, kept for every entry and every group as they come.
    TErrorKind itemKind(std::size_t item) const;
    bool itemShown(std::size_t item, TTextFilter::TMatcher& matcher) const;
    // Tests every item; with `onlyShown`, only those shown now (a filter that narrows).
    void rebuild(bool onlyShown);
    // After a batch while grouping: the rows of the groups that took entries (m_touched), then
    // the rows of groups [groupsBefore, end).
    void updateGroups(std::size_t groupsBefore, TRowObserver& observer);
    // The groups of every entry taken so far, and none.
    void buildGroups();
    void dropGroups();
    // Entries [first, end) join their groups, whose tags are tags[0, end - first); groups that
    // were there before and took entries go to m_touched.
    void addToGroups(std::size_t first, std::size_t end, const std::uint32_t* tags);
    // Appends the shown-bits of items [first, end), telling the observer of the rows they add.
    void appendItems(std::size_t first, std::size_t end, TRowObserver& observer);

    const TErrorList& m_list;
    unsigned m_threads = 0;
    bool m_grouped = false;
    TKindsShown m_kinds;
    TTextFilter m_filter;

    std::vector<std::uint8_t> m_entryKinds; // TErrorKind of every entry taken
    // Whether the entry's fields show otherwise than as their bytes (fieldsShowOtherwise), found
    // out by the first filter that needs it.
    mutable std::vector<TTriState> m_entryShowsOtherwise;
    TErrorGroups m_groups; // only while grouping is on
    std::vector<std::uint8_t> m_groupKinds;
    TRankedBits m_shown; // one bit per item: is it shown?

    // Scratch of absorb: the groups that took an entry in this batch.
    std::vector<std::uint32_t> m_touched;
    std::vector<bool> m_isTouched;
    std::vector<char> m_itemMatches;
    std::vector<std::uint32_t> m_batchTags;
};

} // namespace vellumark
