/*
 * Keeps one bit per item, an item being an entry or, while grouping, a group, and turns rows into
 * items and back by select and rank over those bits. New entries come through absorb, which
 * records their kinds, joins them to groups when grouping is on, and calls the observer around
 * each change of the bits. A new choice of grouping, kinds or filter goes through rebuild instead,
 * which computes the bits afresh and tells no observer. Both paths decide by itemShown, so the
 * arrays it reads must already cover the items tested.
 */
#include "find/ShownRows.h"

#include "common/ParallelFor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace vellumark {

namespace {

// The error kind as the byte that the kind arrays hold, so that nextErrorRow can search them with
// memchr and memrchr.
constexpr auto kErrorCode = static_cast<std::uint8_t>(TErrorKind::Error);

std::uint8_t kindCode(const TErrorList& list, std::size_t entry) {
    return static_cast<std::uint8_t>(list.kind(entry));
}

// Fewer items than this are tested on the calling thread: starting threads would cost more.
constexpr std::size_t kItemsPerThread = 32 * 1024;
// The same threshold in words, the unit rebuild hands out: 32768 / 64 = 512.
constexpr std::size_t kWordsPerThread = kItemsPerThread / 64;

} // namespace

bool TKindsShown::shows(TErrorKind kind) const {
    switch (kind) {
    case TErrorKind::Error:
        return errors;
    case TErrorKind::Warning:
        return warnings;
    case TErrorKind::Notice:
    case TErrorKind::Other:
        return notices;
    }
    return notices;
}

// The kind goes first, as it costs one byte to look up while the filter has to search text. A
// group is judged by its newest entry and its count, so its answer can change whenever an entry
// joins it.
bool TShownRows::itemShown(std::size_t item, TTextFilter::TMatcher& matcher) const {
    if (!m_kinds.all() && !m_kinds.shows(itemKind(item)))
        return false;
    if (m_filter.empty())
        return true;
    const std::size_t entry = m_grouped ? m_groups[item].latest : item;
    // Each item has an entry of its own, so threads that test different items never write the
    // same byte.
    return matcher.matches(m_list.entry(entry), m_grouped ? m_groups[item].count : 1,
                           m_entryShowsOtherwise[entry]);
}

TErrorKind TShownRows::itemKind(std::size_t item) const {
    return static_cast<TErrorKind>(m_grouped ? m_groupKinds[item] : m_entryKinds[item]);
}

// Threads share out whole 64-bit words, so no two of them write the same one. The old bits stay
// readable in m_shown until the new ones replace them at the end, so a test that throws leaves
// them untouched and the callers need only restore their choice.
void TShownRows::rebuild(bool onlyShown) {
    const std::size_t n = itemCount();
    std::vector<std::uint64_t> words((n + 63) / 64);
    const std::vector<std::uint64_t>& before = m_shown.words();
    // The old bits can narrow the search only if they stand for the same items; with another size
    // every item is tested.
    onlyShown = onlyShown && m_shown.size() == n;
    parallelFor((n + 63) / 64, kWordsPerThread, m_threads, [&](std::size_t firstWord, std::size_t endWord) {
        TTextFilter::TMatcher matcher(m_filter);
        for (std::size_t w = firstWord; w < endWord; ++w) {
            const std::size_t base = w * 64;
            const std::size_t bitsHere = std::min<std::size_t>(64, n - base);
            // A shift by 64 is undefined, so a full word gets its mask separately. With n = 130
            // the third word has base 128 and bitsHere 2, giving the mask 0b11, so bits past n
            // stay zero as assignWords requires.
            std::uint64_t candidates =
                bitsHere == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bitsHere) - 1;
            if (onlyShown)
                candidates &= before[w];
            std::uint64_t shown = 0;
            while (candidates != 0) {
                const int k = std::countr_zero(candidates);
                if (itemShown(base + static_cast<std::size_t>(k), matcher))
                    shown |= std::uint64_t(1) << k;
                // Clears the lowest set bit, the one just tested: 0b1100 becomes 0b1000.
                candidates &= candidates - 1;
            }
            words[w] = shown;
        }
    });
    m_shown.assignWords(std::move(words), n);
}

void TShownRows::setGrouped(bool grouped) {
    if (grouped == m_grouped)
        return;
    // The groups are kept only while they are shown: kept always, every arriving entry would be
    // hashed on the window's thread, bytes that the listener's thread has only just written.
    // Should memory run out, the rows stay as they were.
    try {
        if (grouped)
            buildGroups();
        // Set before rebuild, which reads it to count the items and test them. The old bits stand
        // for the other sort of item, hence the false.
        m_grouped = grouped;
        rebuild(false);
    } catch (...) {
        m_grouped = !grouped;
        if (grouped)
            dropGroups();
        throw;
    }
    // Groups go only after the rebuild has succeeded; until then a failure can still return to
    // them.
    if (!grouped)
        dropGroups();
}

void TShownRows::buildGroups() {
    dropGroups();
    // The hashes on every thread, then the groups over as many.
    const std::size_t n = m_entryKinds.size();
    // The allocator leaves these elements unset; the loop below writes each of them before build
    // reads any.
    std::vector<std::uint32_t, TTableAllocator<std::uint32_t>> tags(n);
    parallelFor(n, kItemsPerThread, m_threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t e = begin; e < end; ++e)
            tags[e] = TErrorGroups::tagOf(m_list.entry(e));
    });
    m_groups.build(n, tags.data(), m_threads);
    // A group takes the kind of its first entry, as addToGroups also does for a group it creates,
    // so both ways of making groups agree.
    m_groupKinds.resize(m_groups.size());
    for (std::size_t g = 0; g < m_groups.size(); ++g)
        m_groupKinds[g] = m_entryKinds[m_groups[g].first];
}

// Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
void TShownRows::dropGroups() {
    m_groups.clear();
    std::vector<std::uint8_t>().swap(m_groupKinds);
    std::vector<bool>().swap(m_isTouched);
}

// Prefetches run eight tags ahead of the lookups. For ten entries the first loop fetches tags 0 to
// 7, then the first two steps of the main loop fetch tags 8 and 9, and the bound stops the rest.
void TShownRows::addToGroups(std::size_t first, std::size_t end, const std::uint32_t* tags) {
    constexpr std::size_t kAhead = 8;
    const std::size_t groupsBefore = m_groups.size();
    m_isTouched.resize(groupsBefore);
    for (std::size_t i = 0; i < std::min(kAhead, end - first); ++i)
        m_groups.prefetch(tags[i]);
    for (std::size_t e = first; e < end; ++e) {
        const std::size_t i = e - first;
        if (e + kAhead < end)
            m_groups.prefetch(tags[i + kAhead]);
        const TErrorGroups::TJoined joined =
            m_groups.add(static_cast<std::uint32_t>(e), m_list.entry(e), tags[i]);
        // A group created in this batch has no shown bit yet, so it stays out of m_touched and
        // appendItems handles it later. The flag keeps a group that takes several entries from
        // being listed twice.
        if (joined.created) {
            m_groupKinds.push_back(m_entryKinds[e]);
        } else if (joined.group < groupsBefore && !m_isTouched[joined.group]) {
            m_isTouched[joined.group] = true;
            m_touched.push_back(joined.group);
        }
    }
}

void TShownRows::setKinds(const TKindsShown& kinds) {
    if (kinds == m_kinds)
        return;
    // Hiding kinds only takes rows away: only the rows shown need a look.
    const bool narrower = (!kinds.errors || m_kinds.errors) && (!kinds.warnings || m_kinds.warnings) &&
                          (!kinds.notices || m_kinds.notices);
    // The new kinds must be in place while rebuild tests the items; the old ones are kept to be
    // put back if it throws.
    const TKindsShown before = std::exchange(m_kinds, kinds);
    try {
        rebuild(narrower);
    } catch (...) {
        m_kinds = before;
        throw;
    }
}

void TShownRows::setFilter(TTextFilter filter) {
    // Must be asked before the exchange, while m_filter is still the old filter. Going from "err"
    // to "error" narrows, so hidden rows need no test; the reverse tests every item.
    const bool narrower = filter.narrows(m_filter);
    TTextFilter before = std::exchange(m_filter, std::move(filter));
    try {
        rebuild(narrower);
    } catch (...) {
        m_filter = std::move(before);
        throw;
    }
}

void TShownRows::clear() {
    std::vector<std::uint8_t>().swap(m_entryKinds);
    std::vector<TTriState>().swap(m_entryShowsOtherwise);
    dropGroups();
    m_shown.clear();
}

// `count` is the list's new total, not the number of arrivals, so a call with a total already
// reached does nothing.
void TShownRows::absorb(std::size_t count, TRowObserver& observer) {
    const std::size_t first = m_entryKinds.size();
    if (count <= first)
        return;
    // The list worked the kinds out as it stored the entries: taking them reads its index alone,
    // so the first next-error after a flood has nothing left to learn.
    for (std::size_t e = first; e < count; ++e)
        m_entryKinds.push_back(kindCode(m_list, e));
    // Must grow before the items are tested, since itemShown hands out a reference into it.
    m_entryShowsOtherwise.resize(count, TTriState::Unknown);
    const std::size_t groupsBefore = m_groups.size();
    if (m_grouped) {
        m_batchTags.clear();
        for (std::size_t e = first; e < count; ++e)
            m_batchTags.push_back(TErrorGroups::tagOf(m_list.entry(e)));
        addToGroups(first, count, m_batchTags.data());
        updateGroups(groupsBefore, observer);
    } else {
        appendItems(first, count, observer);
    }
}

void TShownRows::updateGroups(std::size_t groupsBefore, TRowObserver& observer) {
    // A group that took entries keeps its place; its new count and newest call stack may show it
    // or hide it. Taken in their order, a row that comes or goes moves only the rows after it.
    std::sort(m_touched.begin(), m_touched.end());
    TTextFilter::TMatcher matcher(m_filter);
    std::size_t firstChanged = TRankedBits::npos;
    std::size_t lastChanged = 0;
    for (const std::uint32_t group : m_touched) {
        m_isTouched[group] = false;
        const bool now = itemShown(group, matcher);
        const bool was = m_shown.test(group);
        if (!now && !was)
            continue;
        // rank leaves out the group's own bit, so it gives both the row a shown group holds and
        // the row a hidden one would take.
        const std::size_t row = m_shown.rank(group);
        if (now && was) {
            firstChanged = std::min(firstChanged, row);
            // Groups come in ascending order, so later insertions and removals leave the rows
            // noted here where they are. Rows 1 and 3 changing are reported as the range 1 to 3,
            // row 2 included.
            lastChanged = row;
        } else if (was) {
            observer.beginRemoveRows(row, row);
            m_shown.assign(group, false);
            observer.endRemoveRows();
        } else {
            observer.beginInsertRows(row, row);
            m_shown.assign(group, true);
            observer.endInsertRows();
        }
    }
    m_touched.clear();
    if (firstChanged != TRankedBits::npos)
        observer.rowsChanged(firstChanged, lastChanged);

    appendItems(groupsBefore, m_groups.size(), observer);
}

// Tests all items before touching the bits, because the observer must hear how many rows come
// before they exist.
void TShownRows::appendItems(std::size_t first, std::size_t end, TRowObserver& observer) {
    TTextFilter::TMatcher matcher(m_filter);
    m_itemMatches.clear();
    std::size_t added = 0;
    for (std::size_t item = first; item < end; ++item) {
        const bool shown = itemShown(item, matcher);
        m_itemMatches.push_back(static_cast<char>(shown));
        added += shown;
    }
    // New items follow all the old ones, so their rows go at the end: with 10 rows shown and 3
    // added, rows 10 to 12.
    const std::size_t firstRow = m_shown.ones();
    if (added > 0)
        observer.beginInsertRows(firstRow, firstRow + added - 1);
    // Hidden items get a zero bit too, even when no row is added, or bit positions would no longer
    // match item numbers.
    for (const char shown : m_itemMatches)
        m_shown.pushBack(shown != 0);
    if (added > 0)
        observer.endInsertRows();
}

// The row must be below rowCount(); beyond it there is no item to index with.
std::size_t TShownRows::entryAt(std::size_t row) const {
    const std::size_t item = itemAt(row);
    return m_grouped ? m_groups[item].latest : item;
}

const TErrorGroups::TGroup* TShownRows::groupAt(std::size_t row) const {
    return m_grouped ? &m_groups[itemAt(row)] : nullptr;
}

TErrorKind TShownRows::kindAt(std::size_t row) const {
    return itemKind(itemAt(row));
}

std::optional<std::size_t> TShownRows::rowOfEntry(std::size_t entry) const {
    if (entry >= m_entryKinds.size())
        return std::nullopt;
    std::size_t item = entry;
    if (m_grouped) {
        const std::uint32_t group = m_groups.find(m_list.entry(entry));
        if (group == TErrorGroups::kNoGroup)
            return std::nullopt;
        item = group;
    }
    // rank returns a number for a hidden item as well, so the bit has to be checked first.
    if (!m_shown.test(item))
        return std::nullopt;
    return m_shown.rank(item);
}

// Searches the kind bytes for errors and checks each hit against the shown bits, without wrapping
// round at either end. If items 0, 2 and 3 are errors and only item 2 is hidden, going forward
// from row 0 passes over item 2 and returns row 2, which shows item 3.
std::optional<std::size_t> TShownRows::nextErrorRow(std::optional<std::size_t> row, bool forward) const {
    if (!m_kinds.errors || (row && *row >= rowCount()))
        return std::nullopt;
    const std::uint8_t* const kinds = m_grouped ? m_groupKinds.data() : m_entryKinds.data();
    const std::size_t n = itemCount();
    if (forward) {
        for (std::size_t from = row ? itemAt(*row) + 1 : 0; from < n;) {
            const void* hit = std::memchr(kinds + from, kErrorCode, n - from);
            if (!hit)
                return std::nullopt;
            const auto item = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - kinds);
            if (m_shown.test(item))
                return m_shown.rank(item);
            from = item + 1;
        }
        return std::nullopt;
    }
    // `end` is exclusive, so neither the starting row nor a hidden hit is found again.
    for (std::size_t end = row ? itemAt(*row) : n; end > 0;) {
        const void* hit = ::memrchr(kinds, kErrorCode, end);
        if (!hit)
            return std::nullopt;
        const auto item = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - kinds);
        if (m_shown.test(item))
            return m_shown.rank(item);
        end = item;
    }
    return std::nullopt;
}

// The capacity of a vector<bool> counts bits, hence the division by 8.
std::size_t TShownRows::groupingBytes() const {
    return m_groups.memoryBytes() + m_groupKinds.capacity() + m_isTouched.capacity() / 8 +
           m_touched.capacity() * sizeof(std::uint32_t);
}

std::size_t TShownRows::memoryBytes() const {
    return groupingBytes() + m_entryKinds.capacity() + m_entryShowsOtherwise.capacity() +
           m_shown.memoryBytes() + m_itemMatches.capacity();
}

} // namespace vellumark
