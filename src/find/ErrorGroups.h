#pragma once

#include "capture/ErrorList.h"
#include "find/TableAllocator.h"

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

    // Entries [0, count) of the list join their groups, on up to `threads` threads (0: as many as
    // the machine runs at once); tags[e] is entry e's tag. What the index held goes first. The
    // groups and their order are those that adding the entries one by one makes. Over several
    // threads, each thread groups the chunks of the list it takes on its own; those groups go to
    // parts by their tags' top bits, where the groups of one report are joined; and the parts'
    // groups are put in the order of their first entries. Should memory run out, the index stays
    // empty.
    void build(std::size_t count, const std::uint32_t* tags, unsigned threads);

    static std::uint32_t tagOf(const TErrorEntryView& entry) {
        return static_cast<std::uint32_t>(reportHash(entry));
    }

    // Asks the processor to fetch the slot where a report with this tag starts its search: a
    // caller that knows the next tags hides the memory's latency behind the work between.
    void prefetch(std::uint32_t tag) const {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[home(tag)]);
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
        std::uint32_t group; // kNoGroup: the slot is empty
        std::uint32_t tag;   // the low 32 bits of the report's hash; their top bits choose the slot
    };
    static constexpr TSlot kEmptySlot{kNoGroup, 0};

    using TGroupVector = std::vector<TGroup, TTableAllocator<TGroup>>;
    using TSlotVector = std::vector<TSlot, TTableAllocator<TSlot>>;

    // The slot where the search for a tag starts: its top bits, so that the slots of one range
    // of tags lie together (the parts of build fill the table side by side).
    std::size_t home(std::uint32_t tag) const { return tag >> m_shift; }

    // The slot of the report with this tag and key, or the empty slot where it belongs; the key
    // is entryOf(), asked for only when a slot has the same tag.
    template <class EntryOf> std::size_t probe(std::uint32_t tag, const EntryOf& entryOf) const;
    // The entries of `entries` join the group of their report, which takes the earlier first
    // entry and the later newest one; entryOf() is one of them.
    template <class EntryOf> TJoined join(const TGroup& entries, std::uint32_t tag, const EntryOf& entryOf);
    void rehash(std::size_t slots);
    // Room for this many groups, so that adding them moves nothing.
    void makeRoom(std::size_t groups);
    // Whether a slot holds the tag: the report may be in a group already.
    bool mayHold(std::uint32_t tag) const;
    // Entries [first, end) join their groups one by one.
    void addInTurn(std::size_t first, std::size_t end, const std::uint32_t* tags);

    const TErrorList& m_list;
    TGroupVector m_groups;
    TSlotVector m_slots;   // a power of two, at most three quarters used
    unsigned m_shift = 32; // 32 less the bits of a slot's index
};

} // namespace vellumark
