#pragma once

#include "capture/ErrorList.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// A word to find, ignoring the case of a to z and A to Z only. Found byte by byte, sixteen
// positions at a time.
class TNeedle {
public:
    TNeedle() = default;
    explicit TNeedle(std::string_view bytes);

    static constexpr std::size_t npos = std::string_view::npos;

    std::size_t size() const { return m_lower.size(); }
    // The first position at or after `from` where the word starts, or npos.
    std::size_t find(std::string_view haystack, std::size_t from = 0) const;
    bool occursIn(std::string_view haystack) const { return find(haystack) != npos; }

private:
    bool matchesAt(const char* p) const;
    // The first position among the candidates (bit k: position at + k) where the word starts.
    std::size_t confirm(const char* s, std::size_t at, std::uint32_t bits) const;
    std::size_t findAvx2(std::string_view haystack, std::size_t from) const;

    std::string m_lower; // the bytes with A to Z lowered
    std::string m_mask;  // 0x20 where the byte is a letter (so x | mask == lower finds both cases)
};

// Whether a CR that no LF follows stands among the entry's fields: only then may its text as the
// window shows it hold a word that its bytes do not.
bool fieldsHoldLoneCr(const TErrorEntryView& entry);

// The filter words: a row stays when every word occurs in the row's text or in its call stack as
// the window shows them (decoded as UTF-8 or Latin-1, every CR shown as nothing), ignoring ASCII
// case. The words may be found in different places. No words keep every row.
class TTextFilter {
public:
    TTextFilter() = default;
    // The words as UTF-8 text, split by the caller; empty words are dropped.
    explicit TTextFilter(std::vector<std::string> words);

    bool empty() const { return m_words.empty(); }
    const std::vector<std::string>& words() const { return m_words; }

    // Whether every row that this filter keeps is kept by `wider` too, because each word of
    // `wider` lies within one of this filter's words.
    bool narrows(const TTextFilter& wider) const;

private:
    struct Word {
        TNeedle utf8;
        std::optional<TNeedle> latin1; // none when a character lies beyond U+00FF
        bool ascii = true;
        bool carriageReturn = false; // the window shows no CR, so such a word is never found
        bool lineFeed = false;       // found only in the text as shown, where CR LF is LF
        // ASCII without a separator of the display line ("[", "]", "(", ")", ":"), CR or LF: it
        // can only occur within one field, whatever the decoding.
        bool withinField = false;
    };

public:
    // What a test of rows needs of its own: one per thread.
    class Matcher {
    public:
        explicit Matcher(const TTextFilter& filter) : m_filter(filter) {}
        // The entry's row, or the row of a group of `count` entries whose newest is `entry`: its
        // text is the entry's display line followed by " (×count)" when count > 1.
        bool matches(const TErrorEntryView& entry, std::uint32_t count = 1) {
            m_fieldsLoneCr = -1;
            return test(entry, count);
        }
        // The same, with what fieldsHoldLoneCr(entry) says kept by the caller: loneCr is
        // kLoneCrUnknown until the test needs it, which then sets it.
        static constexpr std::uint8_t kLoneCrUnknown = 0, kNoLoneCr = 1, kLoneCr = 2;
        bool matches(const TErrorEntryView& entry, std::uint32_t count, std::uint8_t& loneCr) {
            m_fieldsLoneCr = loneCr == kLoneCrUnknown ? -1 : loneCr == kLoneCr ? 1 : 0;
            const bool found = test(entry, count);
            if (m_fieldsLoneCr >= 0)
                loneCr = m_fieldsLoneCr == 1 ? kLoneCr : kNoLoneCr;
            return found;
        }

    private:
        // One text of a row (its line or its call stack) as raw bytes; what the window makes of
        // them is worked out once, when a word first needs it.
        struct Haystack {
            std::string_view bytes;
            std::string withoutCr;
            bool decodedWhole = false; // the window decodes it on its own (a leading BOM vanishes)
            bool stripped = false;
            signed char loneCr = -1; // unknown, no, yes
            signed char utf8 = -1;

            void reset(std::string_view text, bool decodedAlone);
            bool holds(const Word& word);
        };

        // A word that lies within one field, searched for in one pass over the fields as they
        // lie side by side in the list's storage. Whether it occurs; nullopt when the pass
        // cannot tell (the fields are not side by side, or a lone CR may hide an occurrence).
        std::optional<bool> withinFields(const TNeedle& needle, const TErrorEntryView& entry);

        bool test(const TErrorEntryView& entry, std::uint32_t count);

        const TTextFilter& m_filter;
        std::string m_lineBytes;
        Haystack m_line;
        Haystack m_stack;
        std::string m_suffix;
        signed char m_fieldsLoneCr = -1; // of the entry being tested: unknown, no, yes
    };

    bool matches(const TErrorEntryView& entry, std::uint32_t count = 1) const {
        return Matcher(*this).matches(entry, count);
    }

private:
    std::vector<std::string> m_words;
    std::vector<Word> m_needles;
};

} // namespace vellumark
