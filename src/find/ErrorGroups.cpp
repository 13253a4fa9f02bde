#include "find/ErrorGroups.h"

#include <bit>
#include <cstring>

namespace vellumark {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t hashPiece(std::uint64_t h, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    // The length goes in first, so that the pieces of one key cannot be shifted into another's.
    h = std::rotl((h ^ n) * kMultiplier, 29);
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = std::rotl((h ^ w) * kMultiplier, 29);
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = std::rotl((h ^ w) * kMultiplier, 29);
    }
    return h;
}

// The final mix of MurmurHash3: every bit of the result depends on every bit of h, so the low
// bits that pick a slot are as good as the rest.
std::uint64_t finalMix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

constexpr std::size_t kFirstSlots = 1024;

} // namespace

bool sameReport(const TErrorEntryView& a, const TErrorEntryView& b) {
    return a.ErrorType == b.ErrorType && a.LineNumber == b.LineNumber && a.FileName == b.FileName &&
           a.ErrorMessage == b.ErrorMessage;
}

std::uint64_t reportHash(const TErrorEntryView& entry) {
    std::uint64_t h = 0;
    h = hashPiece(h, entry.ErrorType);
    h = hashPiece(h, entry.FileName);
    h = hashPiece(h, entry.LineNumber);
    h = hashPiece(h, entry.ErrorMessage);
    return finalMix(h);
}

std::size_t TErrorGroups::probe(std::uint32_t tag, const TErrorEntryView& entry) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.group == kNoGroup)
            return i;
        if (slot.tag == tag && sameReport(m_list.entry(m_groups[slot.group].first), entry))
            return i;
    }
}

TErrorGroups::Joined TErrorGroups::add(std::uint32_t index, const TErrorEntryView& entry, std::uint32_t tag) {
    if ((m_groups.size() + 1) * 4 > m_slots.size() * 3)
        rehash(m_slots.empty() ? kFirstSlots : m_slots.size() * 2);
    Slot& slot = m_slots[probe(tag, entry)];
    if (slot.group != kNoGroup) {
        Group& group = m_groups[slot.group];
        group.latest = index;
        ++group.count;
        return {slot.group, false};
    }
    slot.group = static_cast<std::uint32_t>(m_groups.size());
    slot.tag = tag;
    m_groups.push_back({index, index, 1});
    return {slot.group, true};
}

std::uint32_t TErrorGroups::find(const TErrorEntryView& entry) const {
    if (m_slots.empty())
        return kNoGroup;
    return m_slots[probe(tagOf(entry), entry)].group;
}

void TErrorGroups::rehash(std::size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(m_slots);
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.group == kNoGroup)
            continue;
        std::size_t i = slot.tag & mask;
        while (m_slots[i].group != kNoGroup)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

void TErrorGroups::reserve(std::size_t groups) {
    m_groups.reserve(groups);
    std::size_t slots = m_slots.empty() ? kFirstSlots : m_slots.size();
    while (groups * 4 > slots * 3)
        slots *= 2;
    if (slots != m_slots.size())
        rehash(slots);
}

void TErrorGroups::clear() {
    std::vector<Group>().swap(m_groups);
    std::vector<Slot>().swap(m_slots);
}

std::size_t TErrorGroups::memoryBytes() const {
    return m_groups.capacity() * sizeof(Group) + m_slots.capacity() * sizeof(Slot);
}

} // namespace vellumark
