#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark {

struct TSettings {
    int PositionStyle = -1; // -1 until loaded; 0 screen centre, 1 last position, 2 bottom of screen
    bool ErrorsRed = true;
    bool ListenOnStart = false;
    bool StayOnTop = false;
    int LastX = 0;
    int LastY = 0;
    int LastHeight = 250;
    int LastWidth = 500;

    bool operator==(const TSettings&) const = default;
};

// The process-wide settings, loaded once at start.
extern TSettings Settings;

// Integer text: leading blanks, an optional sign, then decimal digits, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X". Anything else, or a value that does not fit 32 bits, is invalid.
bool TryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue);

// Reads the eight values, each with its default, into Settings (from platform::SettingsFilePath()).
void LoadSettings();
void LoadSettings(TSettings& settings, const std::string& path);

// Writes Style, ErrorsRed, ListenOnStart, StayOnTop in this order; does not change Settings.
// Throws EVellumarkError "Unable to write to <path>"; values written before the failure stay.
void SaveSettings(int positionStyle, bool errorsRed, bool listenOnStart, bool stayOnTop);
void SaveSettings(const std::string& path, int positionStyle, bool errorsRed, bool listenOnStart,
                  bool stayOnTop);

// Writes LastX, LastY, LastHeight, LastWidth in this order; does not change Settings.
void StoreGeometry(int left, int top, int height, int width);
void StoreGeometry(const std::string& path, int left, int top, int height, int width);

} // namespace vellumark
