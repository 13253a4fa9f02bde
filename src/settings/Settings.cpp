#include "settings/Settings.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"

#include <stdexcept>
#include <string>

namespace vellumark {

TSettings Settings;

namespace {

constexpr std::string_view kPosition = "Position";
constexpr std::string_view kGeneral = "General";
constexpr std::string_view kView = "View";

using W = TSettingWriter;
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
};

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
void setRow(TSettings& settings, const TSettingRow& row, std::int32_t value) {
    if (row.intMember)
        settings.*row.intMember = value;
    else
        settings.*row.boolMember = value != 0;
}

void readRow(const std::string& path, const TSettingRow& row, TSettings& settings) {
    setRow(settings, row,
           strToIntDef(platform::iniReadString(path, row.section, row.key, ""), row.defaultValue));
}

void writeRow(const std::string& path, const TSettingRow& row, const TSettings& values) {
    const std::string text =
        row.intMember ? std::to_string(values.*row.intMember) : (values.*row.boolMember ? "1" : "0");
    platform::iniWriteString(path, row.section, row.key, text);
}

void writeRows(const std::string& path, TSettingWriter writer, const TSettings& values) {
    for (const TSettingRow& row : kRows)
        if (row.writer == writer)
            writeRow(path, row, values);
}

} // namespace

std::span<const TSettingRow> settingRows() {
    return kRows;
}

TSettings defaultSettings() {
    TSettings settings;
    for (const TSettingRow& row : kRows)
        setRow(settings, row, row.defaultValue);
    return settings;
}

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
        if (magnitude > limit)
            return false;
    }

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
}

void SaveSettings(const TSettings& choices) {
    SaveSettings(platform::settingsFilePath(), choices);
}

void SaveSettings(const std::string& path, const TSettings& choices) {
    writeRows(path, TSettingWriter::OptionsDialog, choices);
}

void storeGeometry(int left, int top, int height, int width) {
    storeGeometry(platform::settingsFilePath(), left, top, height, width);
}

void storeGeometry(const std::string& path, int left, int top, int height, int width) {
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
