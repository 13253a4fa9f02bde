/*
 * Tests how program settings travel between a TSettings object, the global Settings and an ini
 * file. The fixture points XDG_CONFIG_HOME at a fresh temporary folder, so calls without a path
 * land in m_file, and it puts the global and the variable back afterwards. The tests write raw ini
 * text and load it, or store values and compare the file byte for byte, which pins key order and
 * section placement as well as the values. LoadSettings without arguments fills the global, while
 * the save and store calls change the file alone. Refused writes are expected as EVellumarkError.
 */
#include "settings/Settings.h"

#include "common/VellumarkError.h"
#include "platform/Folders.h"
#include "platform/IniFile.h"

#include "support/Printers.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vellumark::defaultSettings;
using vellumark::EVellumarkError;
using vellumark::LoadSettings;
using vellumark::SaveSettings;
using vellumark::Settings;
using vellumark::storeGeometry;
using vellumark::TSettings;
using vellumark::testing::TFileSizeLimit;

namespace {

// A temporary folder that stands in for the user's configuration folder.
class SettingsTest : public ::testing::Test {
protected:
    // The order matters: the old variable is copied before it is replaced, and the path is checked
    // before a test can write. The copy of the global is taken last, from the state the previous
    // test left.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "vellumark-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // The text is copied into a string because the pointer from getenv may become invalid once
        // setenv replaces the variable.
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            m_oldConfigHome = old;
        ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
        m_file = (m_dir / "vellumark" / "Vellumark.ini").string();
        // Proves that the redirection took effect. A failed assertion here keeps the test body
        // from running, so it can't overwrite the user's real settings file.
        ASSERT_EQ(vellumark::platform::settingsFilePath(), m_file);
        m_savedSettings = Settings;
    }
    void TearDown() override {
        Settings = m_savedSettings;
        // A variable that was absent is removed again rather than set to an empty string; the
        // optional keeps these two cases apart.
        if (m_oldConfigHome)
            ::setenv("XDG_CONFIG_HOME", m_oldConfigHome->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        // The overload with an error code reports a failed removal without throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Replaces the whole file. The parent folder is created here because SetUp makes only the
    // temporary root, and binary mode keeps "\r\n" in a test's content as it is. The assertion
    // returns from this helper alone, not from the calling test.
    void writeSettingsFile(const std::string& content) {
        fs::create_directories(fs::path(m_file).parent_path());
        std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good());
    }

    // Returns the exact bytes, without newline conversion. A missing file reads as an empty
    // string, so a comparison with expected content then fails instead of throwing.
    std::string readSettingsFile() const {
        std::ifstream in(m_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Starts from the defaults, so fields without a parameter, such as the View choices, keep
    // their default values in comparisons. Mind the order of the last two: height comes before
    // width, as in storeGeometry.
    static TSettings make(int style, bool red, bool listen, bool top, int x, int y, int height, int width) {
        TSettings s = defaultSettings();
        s.PositionStyle = style;
        s.ErrorsRed = red;
        s.ListenOnStart = listen;
        s.StayOnTop = top;
        s.LastX = x;
        s.LastY = y;
        s.LastHeight = height;
        s.LastWidth = width;
        return s;
    }

    fs::path m_dir;
    std::string m_file;
    // Empty when the variable was not set before the test.
    std::optional<std::string> m_oldConfigHome;
    TSettings m_savedSettings;
};

// The global is first given a style that differs from the default 0, so the test fails if loading
// from a missing file leaves the old value in place.
TEST_F(SettingsTest, FirstStartLoadsTheDefaults) {
    Settings.PositionStyle = -1;
    LoadSettings();
    EXPECT_EQ(Settings, make(0, true, false, false, 0, 0, 250, 500));
    EXPECT_EQ(defaultSettings(), Settings);
    EXPECT_FALSE(fs::exists(m_dir / "vellumark")) << "loading must not create anything";
}

// One ini file and the settings it must load as; name labels the case in failure output.
struct TLoadCase {
    const char* name;
    std::string content;
    TSettings expected;
};

TEST_F(SettingsTest, LoadsValuesByTheIntegerRules) {
    const TSettings defaults = make(0, true, false, false, 0, 0, 250, 500);
    // Returns a copy of the defaults with one change applied, so a case names only the fields it
    // expects to differ.
    auto with = [&](auto change) {
        TSettings s = defaults;
        change(s);
        return s;
    };
    // Text that is no number, or does not fit, gives the default: 4294967296 is one more than 32
    // bits can hold, so LastHeight stays 250. A boolean is true for any nonzero number, hence 5
    // and -1 both count as true. Style=-1 loads as -1, so no range check is applied to it. A key
    // counts only in its own section.
    const std::vector<TLoadCase> cases = {
        {"every value",
         "[Position]\nStyle=2\nLastX=-5\nLastY=30\nLastHeight=400\nLastWidth=640\n"
         "[General]\nErrorsRed=0\nListenOnStart=1\nStayOnTop=1\n",
         make(2, false, true, true, -5, 30, 400, 640)},
        {"Style 0x2", "[Position]\nStyle=0x2\n", with([](TSettings& s) { s.PositionStyle = 2; })},
        {"Style $2", "[Position]\nStyle=$2\n", with([](TSettings& s) { s.PositionStyle = 2; })},
        {"Style two", "[Position]\nStyle=two\n", defaults},
        {"Style -1", "[Position]\nStyle=-1\n", with([](TSettings& s) { s.PositionStyle = -1; })},
        {"StayOnTop yes", "[General]\nStayOnTop=yes\n", defaults},
        {"ListenOnStart 5", "[General]\nListenOnStart=5\n",
         with([](TSettings& s) { s.ListenOnStart = true; })},
        {"ErrorsRed empty keeps its default", "[General]\nErrorsRed=\n", defaults},
        {"ErrorsRed $0", "[General]\nErrorsRed=$0\n", with([](TSettings& s) { s.ErrorsRed = false; })},
        {"ListenOnStart -1", "[General]\nListenOnStart=-1\n",
         with([](TSettings& s) { s.ListenOnStart = true; })},
        {"hex geometry", "[Position]\nLastX=$FFFFFFFF\nLastWidth=0x400\n", with([](TSettings& s) {
             // Eight hex digits are taken as a 32-bit pattern, so $FFFFFFFF is -1, while 0x400 is
             // 4 * 256 = 1024.
             s.LastX = -1;
             s.LastWidth = 1024;
         })},
        {"out of range", "[Position]\nLastHeight=4294967296\n", defaults},
        {"values in the wrong section", "[General]\nStyle=2\nLastX=9\n[Position]\nStayOnTop=1\n", defaults},
        {"blanks and case", "[ position ]\r\n  style = 1 \r\n\tLASTY\t=\t 7\r\n", with([](TSettings& s) {
             // Section and key names match in any case and with blanks around them. The value's
             // trailing blank must be trimmed before conversion, because tryStrToInt refuses text
             // such as "12 ".
             s.PositionStyle = 1;
             s.LastY = 7;
         })},
    };
    for (const TLoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettingsFile(c.content);
        // These values all differ from the defaults, so a field that loading fails to set shows up
        // in the comparison.
        TSettings loaded = make(9, false, true, true, 9, 9, 9, 9);
        LoadSettings(loaded, m_file);
        EXPECT_EQ(loaded, c.expected);
    }
}

// SaveSettings writes the style and the General keys, storeGeometry the four Last keys. The two
// must not disturb each other's keys, nor the global that was loaded earlier.
TEST_F(SettingsTest, SaveAndStoreWriteTheirKeysInOrderAndLeaveSettingsAlone) {
    writeSettingsFile("[Position]\nStyle=1\nLastX=3\n[General]\nStayOnTop=1\n");
    LoadSettings();
    const TSettings loaded = Settings;
    ASSERT_EQ(loaded, make(1, true, false, true, 3, 0, 250, 500));

    // Without the old file, what is read next comes from SaveSettings alone. The zeros passed for
    // the geometry must not appear in it.
    fs::remove(m_file);
    SaveSettings(make(2, false, true, false, 0, 0, 0, 0));
    EXPECT_EQ(readSettingsFile(), "[Position]\nStyle=2\n"
                                  "[General]\nErrorsRed=0\nListenOnStart=1\nStayOnTop=0\n");
    EXPECT_EQ(Settings, loaded);

    storeGeometry(-5, 10, 300, 640);
    // The new keys join the end of the existing [Position] section, ahead of [General], instead of
    // being appended to the file.
    EXPECT_EQ(readSettingsFile(), "[Position]\nStyle=2\nLastX=-5\nLastY=10\nLastHeight=300\nLastWidth=640\n"
                                  "[General]\nErrorsRed=0\nListenOnStart=1\nStayOnTop=0\n");
    EXPECT_EQ(Settings, loaded);

    // Stored values replace the old ones in place and load back.
    SaveSettings(make(-1, true, false, true, 0, 0, 0, 0));
    storeGeometry(0, -20, 250, 500);
    EXPECT_EQ(readSettingsFile(), "[Position]\nStyle=-1\nLastX=0\nLastY=-20\nLastHeight=250\nLastWidth=500\n"
                                  "[General]\nErrorsRed=1\nListenOnStart=0\nStayOnTop=1\n");
    TSettings reloaded;
    LoadSettings(reloaded, m_file);
    EXPECT_EQ(reloaded, make(-1, true, false, true, 0, -20, 250, 500));
    EXPECT_EQ(Settings, loaded);
}

// Takes a plain function pointer, so the lambdas passed in can't capture and get the path as their
// argument. An exception of another type is not caught here and fails the test by itself.
void expectUnableToWrite(const std::string& path, void (*store)(const std::string&)) {
    try {
        store(path);
        ADD_FAILURE() << "the store to " << path << " succeeded";
    } catch (const EVellumarkError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
}

TEST_F(SettingsTest, RefusedWriteRaisesUnableToWrite) {
    // The temporary stream creates the file and closes it at the end of the statement. A path
    // below a regular file can't be created even by root, which permission bits alone would not
    // ensure.
    std::ofstream(m_dir / "plain") << "a file, not a folder";
    const std::string path = (m_dir / "plain" / "Vellumark.ini").string();
    expectUnableToWrite(path, [](const std::string& p) { SaveSettings(p, defaultSettings()); });
    expectUnableToWrite(path, [](const std::string& p) { storeGeometry(p, 1, 2, 3, 4); });
}

// Saving is not atomic across keys: they reach the file one after another, and a failure keeps the
// ones already stored.
TEST_F(SettingsTest, ValuesWrittenBeforeAFailureStayWritten) {
    // Room for the first key's file ("[Position]\nStyle=0\n", 19 bytes) but not for the second's.
    std::optional<std::string> message;
    {
        // Adding "[General]\nErrorsRed=0\n" would bring the file to 19 + 22 = 41 bytes, over the
        // limit of 30. The inner block ends the limit object's life before the results are
        // checked.
        TFileSizeLimit limit(30);
        ASSERT_TRUE(limit.ok());
        try {
            SaveSettings(m_file, defaultSettings());
        } catch (const EVellumarkError& error) {
            message = error.what();
        }
    }

    // If nothing was thrown, message is still empty and this comparison fails too.
    EXPECT_EQ(message, "Unable to write to " + m_file);
    EXPECT_EQ(readSettingsFile(), "[Position]\nStyle=0\n");
    // The settings file must be the only entry, so a failed store may leave no temporary file
    // beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir / "vellumark"), fs::directory_iterator()),
              std::vector<fs::path>{m_file});
}

} // namespace

namespace {

using vellumark::settingRows;
using vellumark::storeViewChoice;
using vellumark::TSettingRow;
using vellumark::TSettingWriter;

TEST_F(SettingsTest, ViewChoicesAreWrittenOneByOneAndLoadBack) {
    const TSettings defaults = defaultSettings();
    EXPECT_FALSE(defaults.GroupIdentical);
    EXPECT_TRUE(defaults.ShowErrors && defaults.ShowWarnings && defaults.ShowNotices && defaults.StatusBar);

    // The dialog's store and the geometry leave the View section alone.
    SaveSettings(defaults);
    storeGeometry(1, 2, 3, 4);
    EXPECT_EQ(readSettingsFile().find("[View]"), std::string::npos);

    // Every choice of the View menu, stored away from its default.
    struct TCase {
        // A pointer to member lets one loop store, set and compare different boolean fields.
        bool TSettings::*member;
        bool on;
        std::string line;
    };
    std::vector<TCase> cases;
    // The cases come from the table of rows, so a new View row is tested without a change here. A
    // default of 0 is stored as 1, and any other default as 0.
    for (const TSettingRow& row : settingRows())
        if (row.writer == TSettingWriter::ViewMenu)
            cases.push_back({row.boolMember, row.defaultValue == 0,
                             std::string(row.key) + (row.defaultValue == 0 ? "=1\n" : "=0\n")});
    // An empty list would let the loops below pass without checking anything.
    ASSERT_FALSE(cases.empty());
    TSettings expected = defaults;
    expected.LastX = 1;
    expected.LastY = 2;
    expected.LastHeight = 3;
    expected.LastWidth = 4;
    for (const TCase& c : cases) {
        const std::string before = readSettingsFile();
        storeViewChoice(c.member, c.on);
        expected.*c.member = c.on;
        const std::string after = readSettingsFile();
        EXPECT_NE(after.find(std::string("[View]\n")), std::string::npos);
        EXPECT_NE(after.find(c.line), std::string::npos) << after;
        // The 7 bytes are "[View]\n", added only with the first choice. GroupIdentical=1 with its
        // newline takes 17 bytes, so as the first choice it makes the file grow by 24.
        EXPECT_EQ(after.size(),
                  before.size() + (before.find("[View]") == std::string::npos ? 7 : 0) + c.line.size())
            << "one key more, nothing else";
        TSettings loaded;
        LoadSettings(loaded, m_file);
        EXPECT_EQ(loaded, expected);
    }
    EXPECT_EQ(Settings, m_savedSettings) << "storing changes the file only";

    // Back to their defaults, in place.
    for (const TCase& c : cases)
        storeViewChoice(c.member, !c.on);
    // Storing the defaults again rewrites the existing lines, so the keys are still written out
    // and keep their order.
    EXPECT_NE(
        readSettingsFile().find("[View]\nGroupIdentical=0\nShowErrors=1\nShowWarnings=1\nShowNotices=1\n"
                                "StatusBar=1\n"),
        std::string::npos)
        << readSettingsFile();

    // Values by the integer rules, as every boolean.
    writeSettingsFile("[View]\nGroupIdentical=$1\nShowErrors=no\nShowWarnings=0x0\nStatusBar=-3\n");
    TSettings loaded;
    LoadSettings(loaded, m_file);
    EXPECT_TRUE(loaded.GroupIdentical);
    EXPECT_TRUE(loaded.ShowErrors) << "not a number: the default";
    EXPECT_FALSE(loaded.ShowWarnings);
    // ShowNotices is not in the file, so it takes its default.
    EXPECT_TRUE(loaded.ShowNotices);
    EXPECT_TRUE(loaded.StatusBar);
}

TEST_F(SettingsTest, NetworkTextAndNumberedListLoadBackAndLeaveNoKeyBehind) {
    const TSettings defaults = defaultSettings();
    EXPECT_TRUE(defaults.ListenAddress.empty());
    EXPECT_TRUE(defaults.Allow.empty());

    writeSettingsFile("[General]\nErrorsRed=0\n");
    TSettings choices = defaults;
    choices.ListenAddress = "local";
    // The empty second entry is skipped and the numbering closes up: the third element becomes
    // Allow2, not Allow3.
    choices.Allow = {"192.0.2.0/24", "", "2001:db8::1", "10.0.0.7"};
    vellumark::SaveNetworkSettings(choices);
    EXPECT_EQ(readSettingsFile(), "[General]\nErrorsRed=0\n[Network]\nListenAddress=local\n"
                                  "Allow1=192.0.2.0/24\nAllow2=2001:db8::1\nAllow3=10.0.0.7\n")
        << "an empty entry is left out";
    TSettings loaded;
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.ListenAddress, "local");
    EXPECT_EQ(loaded.Allow, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::1", "10.0.0.7"}));
    EXPECT_EQ(Settings, m_savedSettings) << "saving changes the file only";

    // A shorter list removes the keys past its end, among them one beyond a gap, which a longer
    // list would otherwise bring back.
    writeSettingsFile(readSettingsFile() + "Allow5=203.0.113.9\n");
    // A cleared address keeps its key with an empty value, whereas surplus list entries lose their
    // keys altogether.
    choices.ListenAddress.clear();
    choices.Allow = {"::1"};
    vellumark::SaveNetworkSettings(choices);
    EXPECT_EQ(readSettingsFile(), "[General]\nErrorsRed=0\n[Network]\nListenAddress=\nAllow1=::1\n");
    // loaded still holds three entries from the first load, so this also shows that loading
    // replaces the list rather than adding to it.
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.Allow, std::vector<std::string>{"::1"});

    // Read up to the first missing or empty entry.
    writeSettingsFile("[Network]\nAllow1=a\nAllow2=b\nAllow4=d\n");
    // Allow3 is missing, so reading ends after "b" and Allow4 is never reached.
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.Allow, (std::vector<std::string>{"a", "b"}));
    writeSettingsFile("[Network]\nAllow1=a\nAllow2=\nAllow3=c\n");
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.Allow, std::vector<std::string>{"a"});
}

TEST_F(SettingsTest, SourceMappingsAndEditorLoadBackAsWrittenInPairs) {
    const TSettings defaults = defaultSettings();
    EXPECT_TRUE(defaults.SourcePane);
    EXPECT_EQ(defaults.SourceHeight, 180);
    EXPECT_TRUE(defaults.SourceServers.empty());
    EXPECT_TRUE(defaults.Editor.empty());

    // Values that the reader would trim or unquote come back as they were.
    writeSettingsFile("[Source]\nServer3=stale\nLocal3=stale\nLocal4=stale\n");
    TSettings choices = defaults;
    // Servers and locals pair up by index. The second pair lacks its local folder and the third
    // its server, so only the first and fourth are stored, renumbered as 1 and 2.
    choices.SourceServers = {"/var/www", "C:\\www", "", "\"quoted\""};
    choices.SourceLocals = {"/home/me/shop", "", "/tmp/x", " /home/me/blank edge "};
    choices.Editor = "\"/opt/my editor/ed\" --line %l \"%f\"";
    vellumark::SaveSourceSettings(choices);
    // The reader strips one outer pair of quotes, so a value that begins and ends with quotes is
    // stored inside another pair. The same wrapping protects the leading and trailing blanks of
    // Local2.
    EXPECT_EQ(readSettingsFile(), "[Source]\nServer1=/var/www\nLocal1=/home/me/shop\n"
                                  "Server2=\"\"quoted\"\"\nLocal2=\" /home/me/blank edge \"\n"
                                  "Editor=\"\"/opt/my editor/ed\" --line %l \"%f\"\"\n")
        << "incomplete pairs are left out and no numbered key stays past the last pair";
    TSettings loaded;
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.SourceServers, (std::vector<std::string>{"/var/www", "\"quoted\""}));
    EXPECT_EQ(loaded.SourceLocals, (std::vector<std::string>{"/home/me/shop", " /home/me/blank edge "}));
    EXPECT_EQ(loaded.Editor, choices.Editor);
    EXPECT_EQ(Settings, m_savedSettings) << "saving changes the file only";

    // Removing every mapping removes its keys; a file edited by hand pairs up to the shorter list.
    choices.SourceServers.clear();
    choices.SourceLocals.clear();
    choices.Editor.clear();
    vellumark::SaveSourceSettings(choices);
    EXPECT_EQ(readSettingsFile(), "[Source]\nEditor=\n");
    // Server2 has no Local2, so loading drops it and both lists come back with one entry.
    writeSettingsFile("[Source]\nServer1=/a\nLocal1=/b\nServer2=/c\n");
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.SourceServers, std::vector<std::string>{"/a"});
    EXPECT_EQ(loaded.SourceLocals, std::vector<std::string>{"/b"});

    // The pane's height is kept by itself; its visibility is a View choice.
    vellumark::storeSourceHeight(240);
    vellumark::storeViewChoice(&TSettings::SourcePane, false);
    LoadSettings(loaded, m_file);
    EXPECT_EQ(loaded.SourceHeight, 240);
    EXPECT_FALSE(loaded.SourcePane);
}

TEST_F(SettingsTest, RefusedViewChoiceRaisesUnableToWrite) {
    std::ofstream(m_dir / "plain") << "a file, not a folder";
    const std::string path = (m_dir / "plain" / "Vellumark.ini").string();
    // storeViewChoice must report a refused write with the same message as the other stores.
    expectUnableToWrite(path,
                        [](const std::string& p) { storeViewChoice(p, &TSettings::GroupIdentical, true); });
}

} // namespace
