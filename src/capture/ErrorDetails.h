#pragma once

#include "capture/RecordExtras.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vellumark {

// The record of one reported error, filled line by line while the report arrives. Every field
// holds the received bytes unchanged (8-bit text, no character-set conversion). Every field has
// an initializer, so that a record can be built naming only the fields it fills.
struct TErrorDetails {
    std::string DateTime{};     // DD/MM/YYYY HH:MM, from the message line
    std::string FileName{};     // from the first location line
    std::string LineNumber{};   // from the first location line, kept as text
    std::string ErrorType{};    // from the start line, first character upper-cased
    std::string ErrorMessage{}; // from the message line
    std::string CallStack{};    // one line ended by CR LF per function + location pair

    // Empties every field but keeps the strings' capacity, so a reused record allocates nothing.
    void clear();

    bool operator==(const TErrorDetails&) const = default;
};

// The fields of one finished entry, as views into where they are kept: the record's, and the
// extras of a sink that keeps them (empty where nothing keeps them; the window's list keeps the
// peer alone).
struct TErrorEntryView {
    std::string_view DateTime{};
    std::string_view FileName{};
    std::string_view LineNumber{};
    std::string_view ErrorType{};
    std::string_view ErrorMessage{};
    std::string_view CallStack{};
    std::string_view Stamp{};
    std::string_view Host{};
    std::string_view Pid{};
    std::string_view Peer{};

    TErrorDetails toDetails() const;
};

// How a field is written into a JSON Lines object.
enum class TJsonForm {
    Text,         // a string, or the array of its bytes when it is not UTF-8
    NumberOrText, // a number when it reads back as the same text, else as Text
    Frames,       // the call stack as an array of frames
};

// One field of an entry. kEntryFields is the one list of them: what stores, compares, searches,
// writes or prints an entry walks it, so a new field is a member and a row.
struct TEntryField {
    std::string_view name;                   // as the record or its extras call it
    std::string TErrorDetails::*record;      // where the record holds it; null for an extra
    std::string TRecordExtras::*extra;       // where the extras hold it; null for a record field
    std::string_view TErrorEntryView::*view; // where a view of the entry shows it
    std::string_view jsonKey;                // its key in a JSON Lines object; empty: not written
    TJsonForm json;
    bool shown;    // the window shows it, in the row or in the call-stack pane: the filter searches it
    bool groupKey; // reports that agree on every such field are identical reports
};

namespace entryfields {
using D = TErrorDetails;
using X = TRecordExtras;
using V = TErrorEntryView;
using enum TJsonForm;

// clang-format off
inline constexpr TEntryField kTable[] = {
    // name          record            extra      view              JSON       form          shown  group
    {"Stamp",        nullptr,          &X::Stamp, &V::Stamp,        "time",    Text,         false, false},
    {"Host",         nullptr,          &X::Host,  &V::Host,         "host",    Text,         false, false},
    {"Pid",          nullptr,          &X::Pid,   &V::Pid,          "pid",     NumberOrText, false, false},
    {"Peer",         nullptr,          &X::Peer,  &V::Peer,         "peer",    Text,         false, false},
    {"ErrorType",    &D::ErrorType,    nullptr,   &V::ErrorType,    "type",    Text,         true,  true},
    {"FileName",     &D::FileName,     nullptr,   &V::FileName,     "file",    Text,         true,  true},
    {"LineNumber",   &D::LineNumber,   nullptr,   &V::LineNumber,   "line",    NumberOrText, true,  true},
    {"ErrorMessage", &D::ErrorMessage, nullptr,   &V::ErrorMessage, "message", Text,         true,  true},
    {"CallStack",    &D::CallStack,    nullptr,   &V::CallStack,    "stack",   Frames,       true,  false},
    {"DateTime",     &D::DateTime,     nullptr,   &V::DateTime,     "datetime", Text,        false, false},
};
// clang-format on

} // namespace entryfields

// In the order a JSON Lines object lists them. The record's fields are kept in this order too,
// and those that the window shows come one after the other (the filter searches them in one go).
inline constexpr const auto& kEntryFields = entryfields::kTable;
inline constexpr std::size_t kEntryFieldCount = std::size(kEntryFields);

namespace entryfields {

template <class Keep> constexpr std::size_t countOf(Keep keep) {
    std::size_t n = 0;
    for (const TEntryField& field : kEntryFields)
        n += keep(field) ? 1 : 0;
    return n;
}

template <std::size_t N, class Keep> constexpr std::array<TEntryField, N> rowsOf(Keep keep) {
    std::array<TEntryField, N> rows{};
    std::size_t n = 0;
    for (const TEntryField& field : kEntryFields)
        if (keep(field))
            rows[n++] = field;
    return rows;
}

constexpr bool isRecordField(const TEntryField& field) {
    return field.record != nullptr;
}
constexpr bool isGroupKey(const TEntryField& field) {
    return field.groupKey;
}
constexpr bool isShown(const TEntryField& field) {
    return field.shown;
}

} // namespace entryfields

// The rows of the record's fields (every sink gets them; the window's list keeps them), of the
// fields that make two reports identical, and of those the window shows, in the table's order.
inline constexpr auto kRecordFields =
    entryfields::rowsOf<entryfields::countOf(entryfields::isRecordField)>(entryfields::isRecordField);
inline constexpr auto kGroupKeyFields =
    entryfields::rowsOf<entryfields::countOf(entryfields::isGroupKey)>(entryfields::isGroupKey);
inline constexpr auto kShownFields =
    entryfields::rowsOf<entryfields::countOf(entryfields::isShown)>(entryfields::isShown);

// Where a record field stands among kRecordFields.
constexpr std::size_t recordFieldIndex(std::string TErrorDetails::*member) {
    for (std::size_t i = 0; i < kRecordFields.size(); ++i)
        if (kRecordFields[i].record == member)
            return i;
    return kRecordFields.size();
}

static_assert([] {
    // Each row names exactly one home, and the shown fields are record fields that come one after
    // the other.
    std::size_t shownSeen = 0, shownRunEnded = 0;
    for (const TEntryField& field : kEntryFields) {
        if ((field.record == nullptr) == (field.extra == nullptr) || field.view == nullptr ||
            (field.shown && field.record == nullptr))
            return false;
        if (field.record == nullptr)
            continue;
        if (field.shown && shownRunEnded)
            return false;
        shownSeen += field.shown ? 1 : 0;
        shownRunEnded += !field.shown && shownSeen > 0 ? 1 : 0;
    }
    return recordFieldIndex(&TErrorDetails::ErrorType) < kRecordFields.size();
}());

// Calls fn(std::integral_constant<std::size_t, I>) for I = 0 ... rows.size() - 1, so that the row
// fn reads (rows[I]) is known when it is compiled: walking the table costs what naming each
// field by hand costs.
template <const auto& rows, class Fn> constexpr void forEachRow(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<std::size(rows)>{});
}

// The views of an entry's fields of those rows, in their order.
template <const auto& rows>
std::array<std::string_view, std::size(rows)> viewsOf(const TErrorEntryView& entry) {
    std::array<std::string_view, std::size(rows)> views;
    forEachRow<rows>([&](auto i) { views[i] = entry.*rows[i].view; });
    return views;
}

inline void TErrorDetails::clear() {
    forEachRow<kRecordFields>([&](auto i) { (this->*kRecordFields[i].record).clear(); });
}

// The record's fields as a view (its extras empty).
inline TErrorEntryView viewOf(const TErrorDetails& record) {
    TErrorEntryView view;
    forEachRow<kRecordFields>([&](auto i) { view.*kRecordFields[i].view = record.*kRecordFields[i].record; });
    return view;
}

inline TErrorDetails TErrorEntryView::toDetails() const {
    TErrorDetails details;
    forEachRow<kRecordFields>(
        [&](auto i) { (details.*kRecordFields[i].record).assign(this->*kRecordFields[i].view); });
    return details;
}

} // namespace vellumark
