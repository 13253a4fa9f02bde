#include "find/TextFilter.h"

#include "common/ShownText.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vellumark {

namespace {

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bytes of the fields the window shows, in one view when they lie side by side (as the list
// keeps them).
std::optional<std::string_view> sideBySideFields(const TErrorEntryView& entry) {
    const auto fields = viewsOf<kShownFields>(entry);
    for (std::size_t f = 1; f < fields.size(); ++f)
        if (fields[f - 1].data() + fields[f - 1].size() != fields[f].data())
            return std::nullopt;
    return std::string_view(
        fields.front().data(),
        static_cast<std::size_t>(fields.back().data() + fields.back().size() - fields.front().data()));
}

} // namespace

bool fieldsShowOtherwise(const TErrorEntryView& entry) {
    // A field's CR before the next field's LF counts as lone, as it is in the row. The list keeps
    // the fields side by side: one pass over all of them then serves, as a CR at the end of a
    // field is one that no word within the field can cross.
    const auto fields = viewsOf<kShownFields>(entry);
    if (const std::optional<std::string_view> all = sideBySideFields(entry)) {
        // Every stand-in of either decoding holds a byte that is one in Latin-1 (a C0 control,
        // DEL, or 0x80-0x9F): text without such a byte, as most is, has none in any.
        if (hasLoneCr(*all))
            return true;
        if (!holdsShownControl(*all, TTextEncoding::Latin1))
            return false;
    } else if (std::any_of(fields.begin(), fields.end(),
                           [](std::string_view field) { return hasLoneCr(field); })) {
        return true;
    }
    // The stand-ins, in the decoding of the text each field shows in: the call stack on its own,
    // every other field within the row's line, which is UTF-8 when each of them is.
    bool rowUtf8 = true;
    forEachRow<kShownFields>([&](auto i) {
        if constexpr (kShownFields[i].view != &TErrorEntryView::CallStack)
            rowUtf8 = rowUtf8 && isValidUtf8(fields[i]);
    });
    const TTextEncoding row = rowUtf8 ? TTextEncoding::Utf8 : TTextEncoding::Latin1;
    bool standIn = false;
    forEachRow<kShownFields>([&](auto i) {
        if constexpr (kShownFields[i].view == &TErrorEntryView::CallStack) {
            const TShownBytes stack = shownBytes(fields[i]);
            standIn = standIn || holdsShownControl(stack.bytes, stack.encoding);
        } else {
            standIn = standIn || holdsShownControl(fields[i], row);
        }
    });
    return standIn;
}

TTextFilter::TTextFilter(std::vector<std::string> words) {
    for (std::string& word : words) {
        if (word.empty())
            continue;
        TWord w;
        w.utf8 = TNeedle(word);
        w.ascii = isAscii(word);
        if (!w.ascii)
            if (const std::optional<std::string> latin1 = latin1Of(word))
                w.latin1 = TNeedle(*latin1);
        w.neverShown =
            word.find('\r') != std::string::npos ||
            holdsShownControl(word, isValidUtf8(word) ? TTextEncoding::Utf8 : TTextEncoding::Latin1);
        w.lineFeed = word.find('\n') != std::string::npos;
        w.withinField = w.ascii && word.find_first_of("[]():\r\n") == std::string::npos;
        m_needles.push_back(std::move(w));
        m_words.push_back(std::move(word));
    }
}

bool TTextFilter::narrows(const TTextFilter& wider) const {
    return std::all_of(wider.m_words.begin(), wider.m_words.end(), [&](const std::string& w) {
        return std::any_of(m_words.begin(), m_words.end(),
                           [&](const std::string& mine) { return TNeedle(w).occursIn(mine); });
    });
}

void TTextFilter::TMatcher::THaystack::reset(std::string_view text) {
    bytes = text;
    otherwise = utf8 = TTriState::Unknown;
    stripped = shownBuilt = false;
}

bool TTextFilter::TMatcher::THaystack::holds(const TWord& word) {
    if (otherwise == TTriState::Unknown) {
        if (hasLoneCr(bytes)) {
            otherwise = TTriState::Yes;
        } else if (!holdsShownControl(bytes, TTextEncoding::Latin1)) {
            otherwise = TTriState::No; // none in Latin-1: none in UTF-8 either (fieldsShowOtherwise)
        } else {
            if (utf8 == TTriState::Unknown)
                utf8 = triState(shownEncoding(bytes) == TTextEncoding::Utf8);
            otherwise = triState(holdsShownControl(bytes, utf8 == TTriState::Yes ? TTextEncoding::Utf8
                                                                                 : TTextEncoding::Latin1));
        }
    }
    if (otherwise == TTriState::Yes) {
        // Stand-ins and dropped CRs: the word is looked for in the text as the window shows it.
        if (!shownBuilt) {
            shown.clear();
            appendShownUtf8(shown, bytes);
            shownBuilt = true;
        }
        return word.utf8.occursIn(shown);
    }
    const TNeedle* needle = &word.utf8;
    std::size_t hidden = 0;
    if (!word.ascii) {
        // An ASCII word reads the same in either decoding and never meets a byte-order mark;
        // another needs the decoding that the window picks for this text.
        if (utf8 == TTriState::Unknown)
            utf8 = triState(shownEncoding(bytes) == TTextEncoding::Utf8);
        if (utf8 == TTriState::Yes)
            hidden = hiddenPrefix(bytes, TTextEncoding::Utf8);
        else if (word.latin1)
            needle = &*word.latin1;
        else
            return false;
    }
    std::string_view text = bytes;
    if (word.lineFeed) {
        if (!stripped) {
            assignWithoutCr(withoutCr, bytes);
            stripped = true;
        }
        text = withoutCr;
    }
    // The hidden prefix holds no CR: it is as long without them.
    text.remove_prefix(hidden);
    return needle->occursIn(text);
}

std::optional<bool> TTextFilter::TMatcher::withinFields(const TNeedle& needle, const TErrorEntryView& entry) {
    // The list keeps an entry's fields side by side. An occurrence that does not cross from one
    // into the next is an occurrence in the row or in its stack.
    const std::optional<std::string_view> sideBySide = sideBySideFields(entry);
    if (!sideBySide)
        return std::nullopt;
    const std::string_view all = *sideBySide;
    // Where each field but the last ends: an occurrence across one of them is in no field.
    const auto fields = viewsOf<kShownFields>(entry);
    std::array<std::size_t, fields.size() - 1> ends;
    for (std::size_t f = 0; f + 1 < fields.size(); ++f)
        ends[f] = static_cast<std::size_t>(fields[f].data() + fields[f].size() - all.data());
    for (std::size_t at = needle.find(all); at != TNeedle::npos; at = needle.find(all, at + 1)) {
        const std::size_t end = at + needle.size();
        if (std::none_of(ends.begin(), ends.end(), [&](std::size_t e) { return at < e && e < end; }))
            return true;
    }
    // The bytes as stored hold no occurrence. As shown they hold none either, unless a CR that
    // the window drops or a stand-in stands inside a field.
    if (m_fieldsOtherwise == TTriState::Unknown)
        m_fieldsOtherwise = triState(fieldsShowOtherwise(entry));
    if (m_fieldsOtherwise == TTriState::Yes)
        return std::nullopt;
    return false;
}

bool TTextFilter::TMatcher::test(const TErrorEntryView& entry, std::uint32_t count) {
    if (m_filter.m_needles.empty())
        return true;
    bool lineBuilt = false;
    if (count > 1) {
        m_suffix = "(\xC3\x97";
        m_suffix += std::to_string(count);
        m_suffix += ')';
    }
    for (const TWord& word : m_filter.m_needles) {
        if (word.neverShown)
            return false;
        if (count > 1 && word.utf8.occursIn(m_suffix))
            continue;
        if (word.withinField) {
            if (const std::optional<bool> found = withinFields(word.utf8, entry)) {
                if (!*found)
                    return false;
                continue;
            }
        }
        if (!lineBuilt) {
            m_lineBytes.clear();
            appendDisplayLine(m_lineBytes, entry, TFieldBytes::AsStored);
            m_line.reset(m_lineBytes);
            m_stack.reset(entry.CallStack);
            lineBuilt = true;
        }
        if (!m_line.holds(word) && !m_stack.holds(word))
            return false;
    }
    return true;
}

} // namespace vellumark
