#include "find/ErrorGroups.h"

#include "common/ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <bit>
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

// build's parts: the groups that the threads made go to one of 2^kPartBits parts by their tags'
// top bits. Enough parts for every thread to take several, so that one slow thread holds the others
// up little.
constexpr unsigned kPartBits = 8;
constexpr std::size_t kParts = std::size_t(1) << kPartBits;
static_assert(kParts <= kFirstSlots);
// Fewer entries than this each are grouped on one thread: the parts' extra passes would cost more.
constexpr std::size_t kEntriesPerThread = 32 * 1024;

// Slots asked for this many entries before they are needed.
constexpr std::size_t kAhead = 8;

// Entries whose keys are asked for ahead, when the entries are not read in the list's order.
constexpr std::size_t kEntriesAhead = 16;

void prefetchKey(const TErrorEntryView& entry) {
    forEachRow<kGroupKeyFields>([&](auto i) { __builtin_prefetch((entry.*kGroupKeyFields[i].view).data()); });
}

unsigned partOf(std::uint32_t tag) {
    return tag >> (32 - kPartBits);
}

// The smallest table for `groups` groups that add leaves as it is for one more entry.
std::size_t slotsFor(std::size_t groups) {
    std::size_t slots = kFirstSlots;
    while ((groups + 1) * 4 > slots * 3)
        slots *= 2;
    return slots;
}

} // namespace

bool sameReport(const TErrorEntryView& a, const TErrorEntryView& b) {
    bool sameLengths = true;
    bool together = true; // each entry's key fields lie one after the other, as the list keeps them
    std::size_t length = 0;
    forEachRow<kGroupKeyFields>([&](auto i) {
        const std::string_view x = a.*kGroupKeyFields[i].view;
        const std::string_view y = b.*kGroupKeyFields[i].view;
        sameLengths = sameLengths && x.size() == y.size();
        length += x.size();
        if constexpr (i + 1 < kGroupKeyFields.size()) {
            const std::string_view nextX = a.*kGroupKeyFields[i + 1].view;
            const std::string_view nextY = b.*kGroupKeyFields[i + 1].view;
            together = together && x.data() + x.size() == nextX.data() && y.data() + y.size() == nextY.data();
        }
    });
    if (!sameLengths)
        return false;
    constexpr auto kFirstKey = kGroupKeyFields[0].view;
    if (together)
        return length == 0 || std::memcmp((a.*kFirstKey).data(), (b.*kFirstKey).data(), length) == 0;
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

template <class EntryOf> std::size_t TErrorGroups::probe(std::uint32_t tag, const EntryOf& entryOf) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(tag);; i = (i + 1) & mask) {
        const TSlot& slot = m_slots[i];
        if (slot.group == kNoGroup)
            return i;
        if (slot.tag == tag && sameReport(m_list.entry(m_groups[slot.group].first), entryOf()))
            return i;
    }
}

TErrorGroups::TJoined TErrorGroups::add(std::uint32_t index, const TErrorEntryView& entry,
                                        std::uint32_t tag) {
    return join({index, index, 1}, tag, [&entry]() -> const TErrorEntryView& { return entry; });
}

void TErrorGroups::makeRoom(std::size_t groups) {
    if (const std::size_t slots = slotsFor(groups); slots > m_slots.size())
        rehash(slots);
    m_groups.reserve(groups);
}

bool TErrorGroups::mayHold(std::uint32_t tag) const {
    if (m_slots.empty())
        return false;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(tag);; i = (i + 1) & mask) {
        if (m_slots[i].group == kNoGroup)
            return false;
        if (m_slots[i].tag == tag)
            return true;
    }
}

template <class EntryOf>
TErrorGroups::TJoined TErrorGroups::join(const TGroup& entries, std::uint32_t tag, const EntryOf& entryOf) {
    if ((m_groups.size() + 1) * 4 > m_slots.size() * 3)
        rehash(m_slots.empty() ? kFirstSlots : m_slots.size() * 2);
    TSlot& slot = m_slots[probe(tag, entryOf)];
    if (slot.group != kNoGroup) {
        TGroup& group = m_groups[slot.group];
        group.first = std::min(group.first, entries.first);
        group.latest = std::max(group.latest, entries.latest);
        group.count += entries.count;
        return {slot.group, false};
    }
    slot.group = static_cast<std::uint32_t>(m_groups.size());
    slot.tag = tag;
    m_groups.push_back(entries);
    return {slot.group, true};
}

std::uint32_t TErrorGroups::find(const TErrorEntryView& entry) const {
    if (m_slots.empty())
        return kNoGroup;
    return m_slots[probe(tagOf(entry), [&entry]() -> const TErrorEntryView& { return entry; })].group;
}

void TErrorGroups::rehash(std::size_t slots) {
    TSlotVector old(slots, kEmptySlot);
    old.swap(m_slots);
    m_shift = 32 - static_cast<unsigned>(std::countr_zero(slots));
    const std::size_t mask = m_slots.size() - 1;
    for (const TSlot& slot : old) {
        if (slot.group == kNoGroup)
            continue;
        std::size_t i = home(slot.tag);
        while (m_slots[i].group != kNoGroup)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

void TErrorGroups::addInTurn(std::size_t first, std::size_t end, const std::uint32_t* tags) {
    // Each slot asked for a few entries before it is needed.
    for (std::size_t e = first; e < std::min(first + kAhead, end); ++e)
        prefetch(tags[e]);
    for (std::size_t e = first; e < end; ++e) {
        if (e + kAhead < end)
            prefetch(tags[e + kAhead]);
        const auto index = static_cast<std::uint32_t>(e);
        join({index, index, 1}, tags[e], [&] { return m_list.entry(e); });
    }
}

void TErrorGroups::build(std::size_t count, const std::uint32_t* tags, unsigned threads) {
    clear();
    threads = parallelThreads(count, kEntriesPerThread, threads);
    if (threads <= 1) {
        try {
            addInTurn(0, count, tags);
        } catch (...) {
            clear();
            throw;
        }
        return;
    }

    // Each thread groups the chunks of the list that it takes, one after the other, in an index of
    // its own: their entries are read in their order, as the processor expects, and a thread held
    // up holds up one small chunk. Then the threads' groups in parts by their tags' top bits: each
    // thread's index counts its groups per part, and then writes them where the counts say.
    const std::size_t chunks = std::size_t(threads) * 16;
    const auto chunkBegin = [&](std::size_t chunk) { return count * chunk / chunks; };
    const std::size_t pieces = threads; // the threads' indices
    std::vector<TErrorGroups> pieceGroups;
    pieceGroups.reserve(pieces);
    for (std::size_t piece = 0; piece < pieces; ++piece)
        pieceGroups.emplace_back(m_list);
    std::atomic<unsigned> threadsCome{0};
    std::vector<std::uint32_t> place(pieces * kParts);
    std::vector<std::uint32_t> partBegin(kParts + 1);
    struct TPieceGroup {
        TGroup group;
        std::uint32_t tag;
    };
    std::vector<TPieceGroup, TTableAllocator<TPieceGroup>> byPart;

    // Each part joins the groups of one report from different threads, by an index of its own. Its
    // tags share their top bits, which would put them all in a few of its slots: it takes them
    // turned, with those bits at the bottom.
    std::vector<TErrorGroups> parts;
    parts.reserve(kParts);
    for (std::size_t part = 0; part < kParts; ++part)
        parts.emplace_back(m_list);
    std::vector<std::uint8_t> isFirst;

    // A group's place is the number of groups whose first entry comes before its own.
    const std::size_t words = (count + 63) / 64;
    std::vector<std::uint64_t> firstBits(words);
    std::vector<std::uint32_t> firstsBefore(words + 1);
    const auto placeOf = [&](std::uint32_t e) {
        const std::uint64_t below = (std::uint64_t(1) << (e % 64)) - 1;
        return firstsBefore[e / 64] + static_cast<std::uint32_t>(std::popcount(firstBits[e / 64] & below));
    };

    // Each part's groups go to their places, and into the slots of the part's own range of the
    // table (its tags' top bits are those of their slots). A search that would run past the
    // range's end is left for afterwards, when it goes on as add's would, through the ranges
    // after it: every slot it passes stays taken.
    TGroupVector groups;
    TSlotVector slots;
    unsigned shift = 32;
    std::vector<std::vector<std::uint32_t>> leftOver(kParts);

    runTogether(threads, [&](TThreadTeam& team) {
        TErrorGroups& own = pieceGroups[threadsCome.fetch_add(1, std::memory_order_relaxed)];
        team.forEach(chunks, [&](std::size_t first, std::size_t end) {
            for (std::size_t chunk = first; chunk < end; ++chunk)
                own.addInTurn(chunkBegin(chunk), chunkBegin(chunk + 1), tags);
        });
        team.forEach(pieces, [&](std::size_t first, std::size_t end) {
            for (std::size_t piece = first; piece < end; ++piece)
                for (const TGroup& group : pieceGroups[piece].m_groups)
                    ++place[piece * kParts + partOf(tags[group.first])];
        });
        team.once([&] {
            std::uint32_t at = 0;
            for (std::size_t part = 0; part < kParts; ++part) {
                partBegin[part] = at;
                for (std::size_t piece = 0; piece < pieces; ++piece)
                    at += std::exchange(place[piece * kParts + part], at);
            }
            partBegin[kParts] = at;
            byPart.resize(at);
        });
        team.forEach(pieces, [&](std::size_t first, std::size_t end) {
            for (std::size_t piece = first; piece < end; ++piece) {
                std::uint32_t* const next = &place[piece * kParts];
                for (const TGroup& group : pieceGroups[piece].m_groups) {
                    const std::uint32_t tag = tags[group.first];
                    byPart[next[partOf(tag)]++] = {group, tag};
                }
                pieceGroups[piece].clear();
            }
        });
        team.once([&] { isFirst.resize(count); });
        team.forEach(kParts, [&](std::size_t first, std::size_t end) {
            for (std::size_t part = first; part < end; ++part) {
                TErrorGroups& joined = parts[part];
                // The first entries lie apart in the list: the key bytes of one that may have to
                // be compared are asked for a few groups before.
                const std::uint32_t partFirst = partBegin[part];
                const std::uint32_t partEnd = partBegin[part + 1];
                const auto turned = [&](std::uint32_t i) { return std::rotl(byPart[i].tag, int(kPartBits)); };
                const auto lookAhead = [&](std::uint32_t i) {
                    if (joined.mayHold(turned(i)))
                        prefetchKey(m_list.entry(byPart[i].group.first));
                };
                joined.makeRoom(partEnd - partFirst);
                for (std::uint32_t i = partFirst;
                     i < std::min<std::uint32_t>(partEnd, partFirst + kEntriesAhead); ++i)
                    lookAhead(i);
                for (std::uint32_t i = partFirst; i < partEnd; ++i) {
                    const TGroup& piece = byPart[i].group;
                    joined.join(piece, turned(i), [&] { return m_list.entry(piece.first); });
                    if (i + kEntriesAhead < partEnd)
                        lookAhead(i + kEntriesAhead);
                }
                for (const TGroup& group : joined.m_groups)
                    isFirst[group.first] = 1;
            }
        });
        team.forEach(words, [&](std::size_t first, std::size_t end) {
            for (std::size_t w = first; w < end; ++w) {
                std::uint64_t bits = 0;
                const std::size_t n = std::min<std::size_t>(64, count - w * 64);
                for (std::size_t k = 0; k < n; ++k)
                    bits |= std::uint64_t(isFirst[w * 64 + k]) << k;
                firstBits[w] = bits;
            }
        });
        team.once([&] {
            decltype(byPart)().swap(byPart);
            std::vector<std::uint8_t>().swap(isFirst);
            std::uint32_t groupCount = 0;
            for (std::size_t w = 0; w < words; ++w) {
                firstsBefore[w] = groupCount;
                groupCount += static_cast<std::uint32_t>(std::popcount(firstBits[w]));
            }
            firstsBefore[words] = groupCount;
            const std::size_t slotCount = slotsFor(groupCount);
            shift = 32 - static_cast<unsigned>(std::countr_zero(slotCount));
            groups.resize(groupCount);
            slots.resize(slotCount);
        });
        team.forEach(kParts, [&](std::size_t first, std::size_t end) {
            const std::size_t slotsPerPart = slots.size() / kParts;
            for (std::size_t part = first; part < end; ++part) {
                const std::size_t rangeEnd = (part + 1) * slotsPerPart;
                std::fill(slots.begin() + static_cast<std::ptrdiff_t>(part * slotsPerPart),
                          slots.begin() + static_cast<std::ptrdiff_t>(rangeEnd), kEmptySlot);
                for (const TGroup& group : parts[part].m_groups) {
                    const std::uint32_t g = placeOf(group.first);
                    groups[g] = group;
                    const std::uint32_t tag = tags[group.first];
                    std::size_t i = tag >> shift;
                    while (i < rangeEnd && slots[i].group != kNoGroup)
                        ++i;
                    if (i == rangeEnd)
                        leftOver[part].push_back(g);
                    else
                        slots[i] = {g, tag};
                }
                parts[part].clear();
            }
        });
    });

    const std::size_t mask = slots.size() - 1;
    for (const std::vector<std::uint32_t>& part : leftOver)
        for (const std::uint32_t g : part) {
            const std::uint32_t tag = tags[groups[g].first];
            std::size_t i = tag >> shift;
            while (slots[i].group != kNoGroup)
                i = (i + 1) & mask;
            slots[i] = {g, tag};
        }

    m_groups.swap(groups);
    m_slots.swap(slots);
    m_shift = shift;
}

void TErrorGroups::clear() {
    TGroupVector().swap(m_groups);
    TSlotVector().swap(m_slots);
    m_shift = 32;
}

std::size_t TErrorGroups::memoryBytes() const {
    return m_groups.capacity() * sizeof(TGroup) + m_slots.capacity() * sizeof(TSlot);
}

} // namespace vellumark
