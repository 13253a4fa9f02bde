#pragma once

#include "capture/ErrorList.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellumark {

// Entries that report the same thing: they agree on every field of kGroupKeyFields (ErrorType,
// FileName, LineNumber and ErrorMessage; time, sender and call stack do not count). Every such entry
// has the same display line.
bool sameReport(const TErrorEntryView& a, const TErrorEntryView& b);
std::uint64_t reportHash(const TErrorEntryView& entry);

// Identical reports in groups, in the order of each group's first entry. An arriving entry costs
// one hash of its key fields and, on average, one comparison with a group's first entry.
// The index keeps 12 bytes per group and 8 per slot of its hash table; nothing per entry.
class TErrorGroups {
public:
    static constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

    struct TGroup {
        std::uint32_t first;  // the entry that made the group
        std::uint32_t latest; // the newest entry in it
        std::uint32_t count;
    };

    struct TJoined {
        std::uint32_t group;
        bool created;
    };

    // The groups of entries of `list`, which must outlive the index.
    explicit TErrorGroups(const TErrorList& list) : m_list(list) {}

    // Entry `index` of the list, newer than every entry added so far, joins its group. `tag` is
    // the low half of its reportHash, when the caller has it already.
    TJoined add(std::uint32_t index, const TErrorEntryView& entry, std::uint32_t tag);
    TJoined add(std::uint32_t index, const TErrorEntryView& entry) { return add(index, entry, tagOf(entry)); }
    TJoined add(std::uint32_t index) { return add(index, m_list.entry(index)); }

    static std::uint32_t tagOf(const TErrorEntryView& entry) {
        return static_cast<std::uint32_t>(reportHash(entry));
    }

    // Asks the processor to fetch the slot where a report with this tag starts its search: a
    // caller that knows the next tags hides the memory's latency behind the work between.
    void prefetch(std::uint32_t tag) const {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[tag & (m_slots.size() - 1)]);
    }

    // The group of entries with this entry's report, or kNoGroup.
    std::uint32_t find(const TErrorEntryView& entry) const;

    std::size_t size() const { return m_groups.size(); }
    const TGroup& operator[](std::size_t group) const { return m_groups[group]; }

    void clear();

    // Bytes held, for measurements.
    std::size_t memoryBytes() const;

private:
    struct TSlot {
        std::uint32_t group = kNoGroup;
        std::uint32_t tag = 0; // the low 32 bits of the report's hash; they also choose the slot
    };

    // The slot of the report with this tag and key, or the empty slot where it belongs.
    std::size_t probe(std::uint32_t tag, const TErrorEntryView& entry) const;
    void rehash(std::size_t slots);

    const TErrorList& m_list;
    std::vector<TGroup> m_groups;
    std::vector<TSlot> m_slots; // a power of two, at most three quarters used
};

} // namespace vellumark
