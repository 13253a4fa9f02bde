/*
 * Loads and stores the program's settings in an INI file, driven by the table kRows, which ties
 * each section and key to a member of TSettings, its default and the one writer that may save it.
 * LoadSettings walks the whole table, while each save or store function writes just the rows of
 * its own writer and leaves the other keys in the file alone. The overloads without a path use
 * platform::settingsFilePath() and hand over to those with one. Numbers pass through tryStrToInt,
 * and lists are kept as numbered keys that end at the first gap.
 */
#include "settings/Settings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "source/IniValue.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vellumark {

// Filled by LoadSettings() without arguments. The save and store functions take their values as
// arguments and neither read nor update this object, so a caller that wants both changed must do
// both.
TSettings Settings;

namespace {

constexpr std::string_view kPosition = "Position";
constexpr std::string_view kGeneral = "General";
constexpr std::string_view kView = "View";
constexpr std::string_view kNetwork = "Network";
constexpr std::string_view kSource = "Source";

using W = TSettingWriter;
// Each row sets exactly one of the four member pointers: integer, boolean, text or list; the ones
// left out at the end are null. setRow and writeRow rely on this, as they use their last kind
// without a test once the others are ruled out. The default counts for integer and boolean rows
// only, since text and lists default to empty.
constexpr TSettingRow kRows[] = {
    {kPosition, "Style", &TSettings::PositionStyle, nullptr, 0, W::OptionsDialog},
    {kGeneral, "ErrorsRed", nullptr, &TSettings::ErrorsRed, 1, W::OptionsDialog},
    {kGeneral, "ListenOnStart", nullptr, &TSettings::ListenOnStart, 0, W::OptionsDialog},
    {kGeneral, "StayOnTop", nullptr, &TSettings::StayOnTop, 0, W::OptionsDialog},
    {kPosition, "LastX", &TSettings::LastX, nullptr, 0, W::Geometry},
    {kPosition, "LastY", &TSettings::LastY, nullptr, 0, W::Geometry},
    {kPosition, "LastHeight", &TSettings::LastHeight, nullptr, 250, W::Geometry},
    {kPosition, "LastWidth", &TSettings::LastWidth, nullptr, 500, W::Geometry},
    {kView, "GroupIdentical", nullptr, &TSettings::GroupIdentical, 0, W::ViewMenu},
    {kView, "ShowErrors", nullptr, &TSettings::ShowErrors, 1, W::ViewMenu},
    {kView, "ShowWarnings", nullptr, &TSettings::ShowWarnings, 1, W::ViewMenu},
    {kView, "ShowNotices", nullptr, &TSettings::ShowNotices, 1, W::ViewMenu},
    {kView, "StatusBar", nullptr, &TSettings::StatusBar, 1, W::ViewMenu},
    {kNetwork, "ListenAddress", nullptr, nullptr, 0, W::NetworkPage, &TSettings::ListenAddress},
    {kNetwork, "Allow", nullptr, nullptr, 0, W::NetworkPage, nullptr, &TSettings::Allow},
    {kView, "SourcePane", nullptr, &TSettings::SourcePane, 1, W::ViewMenu},
    {kView, "SourceHeight", &TSettings::SourceHeight, nullptr, 180, W::SourcePane},
    {kSource, "Server", nullptr, nullptr, 0, W::SourcePage, nullptr, &TSettings::SourceServers},
    {kSource, "Local", nullptr, nullptr, 0, W::SourcePage, nullptr, &TSettings::SourceLocals},
    {kSource, "Editor", nullptr, nullptr, 0, W::SourcePage, &TSettings::Editor},
};

std::string numberedKey(const TSettingRow& row, std::size_t number) {
    return std::string(row.key) + std::to_string(number);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Booleans are read as integers (any value but 0 is true) and written as 1 or 0.
// Sets a row to its default, or an integer row to value.
void setRow(TSettings& settings, const TSettingRow& row, std::int32_t value) {
    // For an integer or boolean row value is stored, and a boolean 2 or -1 becomes true and is
    // later written back as 1. Text and list rows ignore value and are emptied.
    if (row.intMember)
        settings.*row.intMember = value;
    else if (row.boolMember)
        settings.*row.boolMember = value != 0;
    else if (row.textMember)
        (settings.*row.textMember).clear();
    else
        (settings.*row.listMember).clear();
}

void readRow(const std::string& path, const TSettingRow& row, TSettings& settings) {
    if (row.textMember) {
        settings.*row.textMember = platform::iniReadString(path, row.section, row.key, "");
        return;
    }
    if (row.listMember) {
        std::vector<std::string>& list = settings.*row.listMember;
        list.clear();
        // Numbering starts at 1 and stops at the first empty value. With Allow1, Allow2 and Allow4
        // in the file, the list gets two entries and Allow4 is not looked at.
        for (std::size_t n = 1; n <= kMaxSettingListLength; ++n) {
            std::string value = platform::iniReadString(path, row.section, numberedKey(row, n), "");
            if (value.empty())
                break;
            list.push_back(std::move(value));
        }
        return;
    }
    // A missing key reads as empty text, which is no number, so it takes the row's default just as
    // a malformed value does: LastWidth=abc gives 500.
    setRow(settings, row,
           strToIntDef(platform::iniReadString(path, row.section, row.key, ""), row.defaultValue));
}

// Removes the row's numbered keys from first up to the list's bound.
void deleteNumberedKeys(const std::string& path, const TSettingRow& row, std::size_t first) {
    // All keys go into one call. When first lies past the bound, as after a full list, the loop
    // adds nothing and the call gets an empty list.
    std::vector<std::string> keys;
    for (std::size_t n = first; n <= kMaxSettingListLength; ++n)
        keys.push_back(numberedKey(row, n));
    platform::iniDeleteKeys(path, row.section, keys);
}

// The entries, then no key past them: a numbered key left behind would come back as soon as the
// list grows to reach it. Empty entries are left out, since one would end the list as it is read.
void writeList(const std::string& path, const TSettingRow& row, const std::vector<std::string>& list) {
    // Counts the entries written, not the ones seen, so the numbering has no gaps: "a", "", "b"
    // become Allow1=a and Allow2=b, and deletion starts at Allow3. Entries beyond the bound are
    // dropped.
    std::size_t n = 0;
    for (const std::string& entry : list)
        if (!entry.empty() && n < kMaxSettingListLength)
            platform::iniWriteString(path, row.section, numberedKey(row, ++n), storedIniValue(entry));
    deleteNumberedKeys(path, row, n + 1);
}

void writeRow(const std::string& path, const TSettingRow& row, const TSettings& values) {
    if (row.listMember) {
        writeList(path, row, values.*row.listMember);
        return;
    }
    const std::string text = row.intMember    ? std::to_string(values.*row.intMember)
                             : row.textMember ? storedIniValue(values.*row.textMember)
                                              : (values.*row.boolMember ? "1" : "0");
    platform::iniWriteString(path, row.section, row.key, text);
}

void writeRows(const std::string& path, TSettingWriter writer, const TSettings& values) {
    // Since rows of other writers are skipped, callers may pass a TSettings in which only their
    // own members are filled in.
    for (const TSettingRow& row : kRows)
        if (row.writer == writer)
            writeRow(path, row, values);
}

} // namespace

std::span<const TSettingRow> settingRows() {
    // The span refers to the constant table itself and stays valid for the whole run.
    return kRows;
}

TSettings defaultSettings() {
    // Every row is set from the table, so the result follows kRows and not the initial values of
    // the TSettings members, wherever the two might differ.
    TSettings settings;
    for (const TSettingRow& row : kRows)
        setRow(settings, row, row.defaultValue);
    return settings;
}

// Accepts leading spaces and tabs, one sign, then decimal digits or hexadecimal ones after "$",
// "x" or "0x": "-$10" gives -16. The digits must reach the end of the text, so "12 " fails. On
// failure value is left as it was.
bool tryStrToInt(std::string_view text, std::int32_t& value) {
    std::size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }

    bool hex = false;
    if (pos < text.size() && (text[pos] == '$' || text[pos] == 'x' || text[pos] == 'X')) {
        hex = true;
        ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        hex = true;
        pos += 2;
    }
    // Nothing is left after the blanks, sign and prefix, so texts such as "", "-" and "0x" are not
    // numbers.
    if (pos == text.size())
        return false;

    // Hexadecimal text may use all 32 bits (FFFFFFFF is -1); decimal text must fit int32.
    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const int digit =
            hex ? hexDigitValue(text[pos]) : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);
        if (digit < 0)
            return false;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Checked after every digit, so magnitude is at most FFFFFFFF before the next
        // multiplication and cannot overflow its 64 bits, however long the text is. "2147483648"
        // fails here, while "-2147483648" just fits.
        if (magnitude > limit)
            return false;
    }

    // Negating in unsigned arithmetic avoids signed overflow at the lowest value: 80000000
    // hexadecimal negated is itself again and converts to -2147483648.
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative)
        bits = 0u - bits;
    value = static_cast<std::int32_t>(bits);
    return true;
}

std::int32_t strToIntDef(std::string_view text, std::int32_t defaultValue) {
    std::int32_t value = 0;
    return tryStrToInt(text, value) ? value : defaultValue;
}

void LoadSettings() {
    LoadSettings(Settings, platform::settingsFilePath());
}

void LoadSettings(TSettings& settings, const std::string& path) {
    for (const TSettingRow& row : kRows)
        readRow(path, row, settings);
    // Mappings come in pairs: a server folder without its local folder (or the reverse) ends them.
    const std::size_t pairs = std::min(settings.SourceServers.size(), settings.SourceLocals.size());
    // The two lists were read independently, each up to its own first gap. With three servers and
    // two local folders the third server is dropped, in memory only; the file keeps it until the
    // source settings are saved.
    settings.SourceServers.resize(pairs);
    settings.SourceLocals.resize(pairs);
}

void SaveSettings(const TSettings& choices) {
    SaveSettings(platform::settingsFilePath(), choices);
}

void SaveSettings(const std::string& path, const TSettings& choices) {
    // Only the style, ErrorsRed, ListenOnStart and StayOnTop are written; a window position or
    // network choice held in choices is ignored.
    writeRows(path, TSettingWriter::OptionsDialog, choices);
}

void SaveNetworkSettings(const TSettings& choices) {
    SaveNetworkSettings(platform::settingsFilePath(), choices);
}

void SaveNetworkSettings(const std::string& path, const TSettings& choices) {
    // An empty Allow list is stored by deleting all its numbered keys, so entries from an earlier
    // save do not come back.
    writeRows(path, TSettingWriter::NetworkPage, choices);
}

void SaveSourceSettings(const TSettings& choices) {
    SaveSourceSettings(platform::settingsFilePath(), choices);
}

// The two lists are written as pairs, Server1, Local1, Server2, ...: an incomplete pair would
// shift every later pair by one as the lists are read back.
void SaveSourceSettings(const std::string& path, const TSettings& choices) {
    // The two list rows are found by their member pointers, so their place in the table does not
    // matter. Both must stay in kRows, because the pointers are used below without a test.
    const TSettingRow* server = nullptr;
    const TSettingRow* local = nullptr;
    for (const TSettingRow& row : kRows) {
        if (row.listMember == &TSettings::SourceServers)
            server = &row;
        else if (row.listMember == &TSettings::SourceLocals)
            local = &row;
    }
    const std::size_t count = std::min(choices.SourceServers.size(), choices.SourceLocals.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < kMaxSettingListLength; ++i) {
        // A pair with either half empty is left out and takes no number. Servers A, "", C with
        // locals a, b, c are stored as Server1=A, Local1=a, Server2=C, Local2=c.
        if (choices.SourceServers[i].empty() || choices.SourceLocals[i].empty())
            continue;
        ++n;
        platform::iniWriteString(path, server->section, numberedKey(*server, n),
                                 storedIniValue(choices.SourceServers[i]));
        platform::iniWriteString(path, local->section, numberedKey(*local, n),
                                 storedIniValue(choices.SourceLocals[i]));
    }
    // Both lists are cut after the same n, which removes the leftovers of a longer earlier save
    // and keeps the stored pairs complete.
    deleteNumberedKeys(path, *server, n + 1);
    deleteNumberedKeys(path, *local, n + 1);
    // Writes the page's remaining rows, at present the editor. The list rows must stay out:
    // writeRow would number each list on its own, skipping its empty entries, and so undo the
    // pairing made above.
    for (const TSettingRow& row : kRows)
        if (row.writer == TSettingWriter::SourcePage && !row.listMember)
            writeRow(path, row, choices);
}

void storeSourceHeight(int height) {
    storeSourceHeight(platform::settingsFilePath(), height);
}

void storeSourceHeight(const std::string& path, int height) {
    // A scratch object is enough, as the SourcePane writer owns only the SourceHeight row. Whether
    // the pane is shown is a ViewMenu row and is not touched here.
    TSettings values;
    values.SourceHeight = height;
    writeRows(path, TSettingWriter::SourcePane, values);
}

void storeGeometry(int left, int top, int height, int width) {
    storeGeometry(platform::settingsFilePath(), left, top, height, width);
}

void storeGeometry(const std::string& path, int left, int top, int height, int width) {
    // Only these four members belong to the Geometry writer, so the other values of this scratch
    // object never reach the file. Height comes before width in the parameters, and swapped
    // arguments would still compile.
    TSettings geometry;
    geometry.LastX = left;
    geometry.LastY = top;
    geometry.LastHeight = height;
    geometry.LastWidth = width;
    writeRows(path, TSettingWriter::Geometry, geometry);
}

void storeViewChoice(bool TSettings::*member, bool on) {
    storeViewChoice(platform::settingsFilePath(), member, on);
}

void storeViewChoice(const std::string& path, bool TSettings::*member, bool on) {
    for (const TSettingRow& row : kRows) {
        // Matching on the writer as well keeps settings of other pages out: &TSettings::StayOnTop
        // finds no row and ends in the exception, with nothing written. Only the one matching row
        // is stored, so the other view choices in the file stay as they are.
        if (row.writer == TSettingWriter::ViewMenu && row.boolMember == member) {
            TSettings values;
            values.*member = on;
            writeRow(path, row, values);
            return;
        }
    }
    throw std::invalid_argument("not a View menu choice");
}

} // namespace vellumark
