#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// Zero (and PositionStyle -1) until loaded: the values a missing file gives are defaultSettings().
struct TSettings {
    int PositionStyle = -1; // -1 until loaded; 0 screen centre, 1 last position, 2 bottom of screen
    bool ErrorsRed = false;
    bool ListenOnStart = false;
    bool StayOnTop = false;
    int LastX = 0;
    int LastY = 0;
    int LastHeight = 0;
    int LastWidth = 0;
    // The View menu's choices, stored as they change.
    bool GroupIdentical = false;
    bool ShowErrors = false;
    bool ShowWarnings = false;
    bool ShowNotices = false;
    bool StatusBar = false;
    // The Network page: the address to listen on (empty: every IPv4 address; "local": this machine
    // only) and the addresses and networks that may send (none: anyone).
    std::string ListenAddress;
    std::vector<std::string> Allow;
    // The source pane: shown or not (a View menu choice) and its height in pixels, kept as the
    // window closes.
    bool SourcePane = false;
    int SourceHeight = 0;
    // The Source page: the folder mappings, server folder n with local folder n (stored as
    // ServerN/LocalN, read as pairs up to the first that is incomplete), and the editor's command
    // line (empty: the environment's editor).
    std::vector<std::string> SourceServers;
    std::vector<std::string> SourceLocals;
    std::string Editor;

    bool operator==(const TSettings&) const = default;
};

// Who writes a value to the settings file.
enum class TSettingWriter {
    OptionsDialog, // SaveSettings, by Apply and OK
    Geometry,      // storeGeometry, when the main window closes
    ViewMenu,      // storeViewChoice, each when the user changes it
    NetworkPage,   // SaveNetworkSettings, by Apply and OK
    SourcePane,    // storeSourceHeight, when the main window closes
    SourcePage,    // SaveSourceSettings, by Apply and OK
};

// One stored value: where it lives, which member holds it, and its default when it is missing or
// unreadable. Exactly one of the members is set. A text is stored so that it reads back as it
// stands (empty by default); a list as numbered keys, the key with 1, 2, ... appended, one entry
// each, read up to the first that is missing or empty.
struct TSettingRow {
    std::string_view section;
    std::string_view key;
    int TSettings::*intMember;
    bool TSettings::*boolMember;
    int defaultValue;
    TSettingWriter writer;
    std::string TSettings::*textMember = nullptr;
    std::vector<std::string> TSettings::*listMember = nullptr;
};

// A list holds at most this many entries; numbered keys past it are neither read nor kept.
inline constexpr std::size_t kMaxSettingListLength = 256;

// Every stored value, in the order LoadSettings reads them; each writer writes its rows in this
// order too. Adding a setting is adding a row (and a member).
std::span<const TSettingRow> settingRows();

// The values a missing file gives.
TSettings defaultSettings();

// The process-wide settings, loaded once at start.
extern TSettings Settings;

// Integer text: leading blanks, an optional sign, then decimal digits, or hexadecimal digits after
// "$", "x", "X", "0x" or "0X". Anything else, or a value that does not fit 32 bits, is invalid.
bool tryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t strToIntDef(std::string_view text, std::int32_t defaultValue);

// Reads every value, each with its default, into settings (by default Settings, from
// platform::settingsFilePath()).
void LoadSettings();
void LoadSettings(TSettings& settings, const std::string& path);

// Writes the options dialog's choices (Style, ErrorsRed, ListenOnStart, StayOnTop, in this order);
// does not change Settings. Throws EVellumarkError "Unable to write to <path>"; values written
// before the failure stay.
void SaveSettings(const TSettings& choices);
void SaveSettings(const std::string& path, const TSettings& choices);

// Writes the Network page's choices (ListenAddress, then the numbered Allow keys, removing those
// past the list's end); does not change Settings. Throws EVellumarkError "Unable to write to
// <path>"; values written before the failure stay.
void SaveNetworkSettings(const TSettings& choices);
void SaveNetworkSettings(const std::string& path, const TSettings& choices);

// Writes the Source page's choices (the mappings as Server1/Local1, ... from 1 without gaps, a
// pair with an empty side left out, removing the numbered keys past the last pair; then Editor);
// does not change Settings. Throws EVellumarkError "Unable to write to <path>"; values written
// before the failure stay.
void SaveSourceSettings(const TSettings& choices);
void SaveSourceSettings(const std::string& path, const TSettings& choices);

// Writes [View] SourceHeight; does not change Settings. Throws EVellumarkError "Unable to write to
// <path>".
void storeSourceHeight(int height);
void storeSourceHeight(const std::string& path, int height);

// Writes LastX, LastY, LastHeight, LastWidth in this order; does not change Settings.
void storeGeometry(int left, int top, int height, int width);
void storeGeometry(const std::string& path, int left, int top, int height, int width);

// Writes the one View menu choice that `member` holds (a row of the ViewMenu writer); does not
// change Settings. Throws EVellumarkError "Unable to write to <path>".
void storeViewChoice(bool TSettings::*member, bool on);
void storeViewChoice(const std::string& path, bool TSettings::*member, bool on);

} // namespace vellumark
