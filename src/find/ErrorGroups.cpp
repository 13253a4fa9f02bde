#include "find/ErrorGroups.h"

#include <cstring>
#include <random>

namespace vellumark {

namespace {

std::uint64_t read64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t read32(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The 128-bit product of a and b, its halves folded together: one multiplication mixes sixteen
// bytes (the step of wyhash).
std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The seed and the words XORed into the operands, drawn anew by every process. With a word that
// a sender can read, it can zero one operand (and so the product) whatever the seed; with both
// operands masked by the same running value, it can swap them without changing the product. So
// each operand takes a mask of its own that no sender knows: the shape of wyhash with a random
// secret (and of Go's runtime hash).
struct THashKeys {
    std::uint64_t seed;
    std::uint64_t secret[4];
};

const THashKeys& hashKeys() {
    static const THashKeys keys = [] {
        std::random_device random;
        const auto draw = [&random] { return (std::uint64_t(random()) << 32) ^ random(); };
        THashKeys drawn{};
        drawn.seed = draw();
        for (std::uint64_t& word : drawn.secret)
            word = draw();
        return drawn;
    }();
    return keys;
}

std::uint64_t hashPiece(const THashKeys& keys, std::uint64_t h, std::string_view bytes) {
    const std::uint64_t* const secret = keys.secret;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    // The length goes in first, so that the pieces of one key cannot be shifted into another's.
    h = foldedProduct(h ^ secret[0], n ^ secret[1]);
    for (; n > 16; n -= 16, p += 16)
        h = foldedProduct(read64(p) ^ secret[1], read64(p + 8) ^ h);
    // The last one to sixteen bytes, read in words that may overlap.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        a = read64(p);
        b = read64(p + n - 8);
    } else if (n >= 4) {
        a = read32(p);
        b = read32(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
            (std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8) | static_cast<unsigned char>(p[n - 1]);
    }
    return foldedProduct(a ^ secret[2], b ^ h ^ secret[3]);
}

constexpr std::size_t kFirstSlots = 1024;

} // namespace

bool sameReport(const TErrorEntryView& a, const TErrorEntryView& b) {
    bool same = true;
    forEachRow<kGroupKeyFields>(
        [&](auto i) { same = same && a.*kGroupKeyFields[i].view == b.*kGroupKeyFields[i].view; });
    return same;
}

std::uint64_t reportHash(const TErrorEntryView& entry) {
    // Keys of the process's own, so that no sender can choose reports whose hashes collide and
    // make every arriving entry walk a long run of slots.
    const THashKeys& keys = hashKeys();
    std::uint64_t h = keys.seed;
    forEachRow<kGroupKeyFields>([&](auto i) { h = hashPiece(keys, h, entry.*kGroupKeyFields[i].view); });
    return h;
}

std::size_t TErrorGroups::probe(std::uint32_t tag, const TErrorEntryView& entry) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const TSlot& slot = m_slots[i];
        if (slot.group == kNoGroup)
            return i;
        if (slot.tag == tag && sameReport(m_list.entry(m_groups[slot.group].first), entry))
            return i;
    }
}

TErrorGroups::TJoined TErrorGroups::add(std::uint32_t index, const TErrorEntryView& entry,
                                        std::uint32_t tag) {
    if ((m_groups.size() + 1) * 4 > m_slots.size() * 3)
        rehash(m_slots.empty() ? kFirstSlots : m_slots.size() * 2);
    TSlot& slot = m_slots[probe(tag, entry)];
    if (slot.group != kNoGroup) {
        TGroup& group = m_groups[slot.group];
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
    std::vector<TSlot> old(slots);
    old.swap(m_slots);
    const std::size_t mask = m_slots.size() - 1;
    for (const TSlot& slot : old) {
        if (slot.group == kNoGroup)
            continue;
        std::size_t i = slot.tag & mask;
        while (m_slots[i].group != kNoGroup)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

void TErrorGroups::clear() {
    std::vector<TGroup>().swap(m_groups);
    std::vector<TSlot>().swap(m_slots);
}

std::size_t TErrorGroups::memoryBytes() const {
    return m_groups.capacity() * sizeof(TGroup) + m_slots.capacity() * sizeof(TSlot);
}

} // namespace vellumark
