#include "Settings.h"

#include "Folders.h"
#include "IniFile.h"

#include <string>

namespace vellumark {

TSettings Settings;

namespace {

constexpr const char* kPosition = "Position";
constexpr const char* kGeneral = "General";

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::int32_t readInteger(const std::string& path, const char* section, const char* key,
                         std::int32_t defaultValue) {
    return StrToIntDef(platform::IniReadString(path, section, key, ""), defaultValue);
}

bool readBool(const std::string& path, const char* section, const char* key, bool defaultValue) {
    return readInteger(path, section, key, defaultValue ? 1 : 0) != 0;
}

void writeInteger(const std::string& path, const char* section, const char* key, int value) {
    platform::IniWriteString(path, section, key, std::to_string(value));
}

void writeBool(const std::string& path, const char* section, const char* key, bool value) {
    platform::IniWriteString(path, section, key, value ? "1" : "0");
}

} // namespace

bool TryStrToInt(std::string_view text, std::int32_t& value) {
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

std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue) {
    std::int32_t value = 0;
    return TryStrToInt(text, value) ? value : defaultValue;
}

void LoadSettings() {
    LoadSettings(Settings, platform::SettingsFilePath());
}

void LoadSettings(TSettings& settings, const std::string& path) {
    settings.PositionStyle = readInteger(path, kPosition, "Style", 0);
    settings.ErrorsRed = readBool(path, kGeneral, "ErrorsRed", true);
    settings.ListenOnStart = readBool(path, kGeneral, "ListenOnStart", false);
    settings.StayOnTop = readBool(path, kGeneral, "StayOnTop", false);
    settings.LastX = readInteger(path, kPosition, "LastX", 0);
    settings.LastY = readInteger(path, kPosition, "LastY", 0);
    settings.LastHeight = readInteger(path, kPosition, "LastHeight", 250);
    settings.LastWidth = readInteger(path, kPosition, "LastWidth", 500);
}

void SaveSettings(int positionStyle, bool errorsRed, bool listenOnStart, bool stayOnTop) {
    SaveSettings(platform::SettingsFilePath(), positionStyle, errorsRed, listenOnStart, stayOnTop);
}

void SaveSettings(const std::string& path, int positionStyle, bool errorsRed, bool listenOnStart,
                  bool stayOnTop) {
    writeInteger(path, kPosition, "Style", positionStyle);
    writeBool(path, kGeneral, "ErrorsRed", errorsRed);
    writeBool(path, kGeneral, "ListenOnStart", listenOnStart);
    writeBool(path, kGeneral, "StayOnTop", stayOnTop);
}

void StoreGeometry(int left, int top, int height, int width) {
    StoreGeometry(platform::SettingsFilePath(), left, top, height, width);
}

void StoreGeometry(const std::string& path, int left, int top, int height, int width) {
    writeInteger(path, kPosition, "LastX", left);
    writeInteger(path, kPosition, "LastY", top);
    writeInteger(path, kPosition, "LastHeight", height);
    writeInteger(path, kPosition, "LastWidth", width);
}

} // namespace vellumark
