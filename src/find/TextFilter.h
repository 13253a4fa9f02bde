#pragma once

#include "capture/ErrorList.h"
#include "find/Needle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// What a test has learnt of a text so far: whether something holds, or not yet looked at.
enum class TTriState : std::uint8_t { Unknown, No, Yes };

constexpr TTriState triState(bool yes) {
    return yes ? TTriState::Yes : TTriState::No;
}

// Whether the entry's fields show otherwise than as their bytes: a CR that no LF follows, or a
// control that shows by a stand-in (common/ShownText.h). Only then may its text as the window
// shows it hold a word that its bytes do not.
bool fieldsShowOtherwise(const TErrorEntryView& entry);

// The filter words: a row stays when every word occurs in the row's text or in its call stack as
// the window shows them (by the rules of common/ShownText.h: decoded as UTF-8 or Latin-1, every
// CR shown as nothing, controls by their stand-ins), ignoring ASCII case. The words may be found in different
// places. No words keep every row.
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
    struct TWord {
        TNeedle utf8;
        std::optional<TNeedle> latin1; // none when a character lies beyond U+00FF
        bool ascii = true;
        // A CR, or a control that shows by a stand-in: the window never shows such a character,
        // so such a word is never found.
        bool neverShown = false;
        bool lineFeed = false; // found only in the text as shown, where CR LF is LF
        // ASCII without a separator of the display line ("[", "]", "(", ")", ":"), CR or LF: it
        // can only occur within one field, whatever the decoding.
        bool withinField = false;
    };

public:
    // What a test of rows needs of its own: one per thread.
    class TMatcher {
    public:
        explicit TMatcher(const TTextFilter& filter) : m_filter(filter) {}
        // The entry's row, or the row of a group of `count` entries whose newest is `entry`: its
        // text is the entry's display line followed by " (×count)" when count > 1.
        bool matches(const TErrorEntryView& entry, std::uint32_t count = 1) {
            TTriState otherwise = TTriState::Unknown;
            return matches(entry, count, otherwise);
        }
        // The same, with what fieldsShowOtherwise(entry) says kept by the caller: otherwise
        // stays unknown until the test needs it, which then sets it.
        bool matches(const TErrorEntryView& entry, std::uint32_t count, TTriState& otherwise) {
            m_fieldsOtherwise = otherwise;
            const bool found = test(entry, count);
            otherwise = m_fieldsOtherwise;
            return found;
        }

    private:
        // One text of a row (its line or its call stack) as raw bytes; what the window makes of
        // them is worked out once, when a word first needs it.
        struct THaystack {
            std::string_view bytes;
            std::string withoutCr;
            bool stripped = false;
            std::string shown; // as the window shows it, in UTF-8 (when it differs from the bytes)
            bool shownBuilt = false;
            // Whether it shows otherwise than as its bytes with CR LF as LF (a lone CR, a stand-in)
            TTriState otherwise = TTriState::Unknown;
            TTriState utf8 = TTriState::Unknown;

            void reset(std::string_view text);
            bool holds(const TWord& word);
        };

        // A word that lies within one field, searched for in one pass over the fields as they
        // lie side by side in the list's storage. Whether it occurs; nullopt when the pass
        // cannot tell (the fields are not side by side, or a lone CR or a stand-in may hide an
        // occurrence).
        std::optional<bool> withinFields(const TNeedle& needle, const TErrorEntryView& entry);

        bool test(const TErrorEntryView& entry, std::uint32_t count);

        const TTextFilter& m_filter;
        std::string m_lineBytes;
        THaystack m_line;
        THaystack m_stack;
        std::string m_suffix;
        TTriState m_fieldsOtherwise = TTriState::Unknown; // of the entry being tested
    };

    bool matches(const TErrorEntryView& entry, std::uint32_t count = 1) const {
        return TMatcher(*this).matches(entry, count);
    }

private:
    std::vector<std::string> m_words;
    std::vector<TWord> m_needles;
};

} // namespace vellumark
