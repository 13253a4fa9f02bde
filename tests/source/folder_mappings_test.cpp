/*
 * Tests the steps from a reported stack frame to a local source file, and the quoting of stored
 * ini values. parseFrameLine takes a file and line out of frame text, and mapReportedPath turns
 * such a file into a local path or a message, using folder mappings and the peer's address.
 * isLoopbackAddress covers the notion of "this machine" that decides about unmapped paths. The ini
 * test sends values through storedIniValue and back through the platform's own line reader.
 */
#include "source/FolderMappings.h"
#include "source/FrameLine.h"
#include "source/IniValue.h"

#include "platform/IniGrammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using vellumark::isLoopbackAddress;
using vellumark::mapReportedPath;
using vellumark::parseFrameLine;
using vellumark::storedIniValue;
using vellumark::TFolderMapping;
using vellumark::TFramePlace;
using vellumark::TLocalPath;

namespace {

using K = TLocalPath::TKind;

TEST(FolderMappings, ReportedPathsAsTheyMapHere) {
    // The list is not sorted by length: /var/www stands before the longer /var/www/shop/vendor/,
    // so taking the first match would give the wrong folder. Some entries carry a trailing slash
    // on purpose.
    const std::vector<TFolderMapping> mappings = {
        {"/var/www", "/home/me/shop"},   {"/var/www/shop/vendor/", "/opt/vendor/"},
        {"C:\\www", "/home/me/win"},     {"d:/Sites/Blog", "/home/me/blog"},
        {".", "/home/me/relative"},      {"/srv/gone", "/no/such/folder"},
        {"/srv/relative-local", "here"},
    };
    struct TCase {
        const char* reported;
        const char* peer; // nullptr: no peer known
        K kind;
        const char* result; // the path, or the message
    };
    // The part after the server folder is normalised by itself. For /var/www/a/../../www/b.php3
    // that part climbs above /var/www and is refused, although the whole path would resolve to
    // /var/www/b.php3.
    const TCase cases[] = {
        {"/var/www/shop/cart.php3", "10.0.0.7", K::Mapped, "/home/me/shop/shop/cart.php3"},
        {"/var/www", "10.0.0.7", K::Mapped, "/home/me/shop"},
        // Whole components only.
        {"/var/wwwroot/a.php3", "10.0.0.7", K::Unmapped,
         "No local copy of /var/wwwroot/a.php3: map its folder in Options > Source"},
        // The longest server folder wins, its trailing slash and the local one's aside.
        {"/var/www/shop/vendor/lib/x.php3", "10.0.0.7", K::Mapped, "/opt/vendor/lib/x.php3"},
        {"/var/www/shop/vendorx/y.php3", "10.0.0.7", K::Mapped, "/home/me/shop/shop/vendorx/y.php3"},
        // Lexical normalisation, and ".." that would leave the local folder.
        {"/var/www/./a//b/../c.php3", "10.0.0.7", K::Mapped, "/home/me/shop/a/c.php3"},
        {"/var/www/a/../../www/b.php3", "10.0.0.7", K::Outside,
         "/var/www/a/../../www/b.php3 lies outside the mapped folder"},
        {"/var/www/../../etc/passwd", "127.0.0.1", K::Outside,
         "/var/www/../../etc/passwd lies outside the mapped folder"},
        // Windows folders: any case, either slash; the rest's backslashes become slashes.
        {"C:\\www\\cart.php3", "10.0.0.7", K::Mapped, "/home/me/win/cart.php3"},
        {"c:/WWW\\inc\\db.php3", "10.0.0.7", K::Mapped, "/home/me/win/inc/db.php3"},
        {"C:\\wwwroot\\cart.php3", "10.0.0.7", K::Unmapped,
         "No local copy of C:\\wwwroot\\cart.php3: map its folder in Options > Source"},
        {"D:\\sites\\blog\\index.php3", "10.0.0.7", K::Mapped, "/home/me/blog/index.php3"},
        {"C:\\www\\..\\..\\boot.ini", "10.0.0.7", K::Outside,
         "C:\\www\\..\\..\\boot.ini lies outside the mapped folder"},
        // A POSIX server folder keeps its case and its backslashes.
        {"/VAR/www/a.php3", "10.0.0.7", K::Unmapped,
         "No local copy of /VAR/www/a.php3: map its folder in Options > Source"},
        // Relative paths: only under ".", and never above it.
        {"inc/db.php3", "10.0.0.7", K::Mapped, "/home/me/relative/inc/db.php3"},
        {"./inc/../db.php3", "127.0.0.1", K::Mapped, "/home/me/relative/db.php3"},
        {"../secret.php3", "127.0.0.1", K::Outside, "../secret.php3 lies outside the mapped folder"},
        // No file at all.
        {"(null)", "127.0.0.1", K::NoFile, "This entry has no file"},
        {"-", "127.0.0.1", K::NoFile, "This entry has no file"},
        {"", "127.0.0.1", K::NoFile, "This entry has no file"},
        // Unmapped: as reported from this machine only.
        {"/usr/share/php/x.php3", "127.0.0.1", K::AsReported, "/usr/share/php/x.php3"},
        {"/usr/share/php/x.php3", "::1", K::AsReported, "/usr/share/php/x.php3"},
        {"/usr/share/php/x.php3", "10.0.0.7", K::Unmapped,
         "No local copy of /usr/share/php/x.php3: map its folder in Options > Source"},
        {"/usr/share/php/x.php3", nullptr, K::Unmapped,
         "No local copy of /usr/share/php/x.php3: map its folder in Options > Source"},
        // A local folder that does not exist maps all the same; reading it says what is wrong.
        {"/srv/gone/a.php3", "10.0.0.7", K::Mapped, "/no/such/folder/a.php3"},
        // A local folder that is no absolute path is no mapping.
        {"/srv/relative-local/a.php3", "127.0.0.1", K::AsReported, "/srv/relative-local/a.php3"},
    };
    for (const TCase& c : cases) {
        // The null check is needed because a string_view must not be built from a null pointer.
        const std::optional<std::string_view> peer =
            c.peer ? std::optional<std::string_view>(c.peer) : std::nullopt;
        const TLocalPath got = mapReportedPath(c.reported, mappings, peer);
        EXPECT_EQ(got.kind, c.kind) << c.reported;
        // A result carries either a path or a message, and found() tells which one to compare.
        EXPECT_EQ(got.found() ? got.path : got.message, c.result) << c.reported;
    }
}

TEST(FolderMappings, RelativePathsNeedADotMapping) {
    // The loopback peer makes no difference here: an absolute path would be returned as reported,
    // but a relative one has no known base folder.
    const TLocalPath got = mapReportedPath("inc/db.php3", {{"/var/www", "/home/me/shop"}}, "127.0.0.1");
    EXPECT_EQ(got.kind, K::Unmapped);
    EXPECT_EQ(got.message, "No local copy of inc/db.php3: map its folder in Options > Source");
    // A root mapping takes every absolute path, and a root local folder gives no double slash.
    EXPECT_EQ(mapReportedPath("/a/b.php3", {{"/", "/mnt/server"}}, std::nullopt).path,
              "/mnt/server/a/b.php3");
    EXPECT_EQ(mapReportedPath("/var/www/b.php3", {{"/var/www", "/"}}, std::nullopt).path, "/b.php3");
}

// The whole of 127.x.x.x counts, also in brackets or mapped into IPv6. Host names and addresses
// with a port are not accepted, so "localhost" is false.
TEST(FolderMappings, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.3.2.1", "::1", "[::1]", "::ffff:127.0.0.1"})
        EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", "", "127.0.0.1:80"})
        EXPECT_FALSE(isLoopbackAddress(a)) << a;
}

TEST(FrameLine, FileAndLineOfAFrame) {
    struct TCase {
        const char* line;
        std::optional<TFramePlace> place;
    };
    const TCase cases[] = {
        {"checkout (/var/www/shop/cart.php3 at line 42)", TFramePlace{"/var/www/shop/cart.php3", 42}},
        {"checkout (/var/www/shop/cart.php3 at line 42)\r\n", TFramePlace{"/var/www/shop/cart.php3", 42}},
        {"f (C:\\My (old) files\\a.php3 at line 7)", TFramePlace{"C:\\My (old) files\\a.php3", 7}},
        {"f (/tmp/x at line 3.php3 at line 9)", TFramePlace{"/tmp/x at line 3.php3", 9}},
        {"main", std::nullopt},
        {"f (/a.php3 at line )", std::nullopt},
        {"f (/a.php3 at line 4x)", std::nullopt},
        {"f (/a.php3 at line 4", std::nullopt},
        {"f ( at line 4)", std::nullopt},
        {"f (/a.php3 at line 99999999999999999999999)", std::nullopt},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(parseFrameLine(c.line), c.place) << c.line;
}

// Writer and reader must stay in step: a change to the quoting in one of them alone would alter
// values on their way through the file.
TEST(IniValue, EveryValueReadsBackAsWritten) {
    // The hard cases are values with quotes or blanks at their edges, among them a lone quote,
    // where stripping or trimming would lose characters.
    const char* values[] = {
        "code --goto %f:%l",
        "\"quoted\"",
        "'single'",
        "\"/opt/My Editor/bin/edit\" +%l \"%f\"",
        "\"",
        "\"\"",
        "x\"",
        " leading blank",
        "trailing tab\t",
        "",
        "\"\"\"",
    };
    for (const char* v : values) {
        const std::string line = "Editor=" + storedIniValue(v);
        const vellumark::platform::TLineInfo info = vellumark::platform::classifyLine(line);
        // Reading info.value makes sense only if the line was recognised as a key, so the test
        // stops here otherwise.
        ASSERT_EQ(info.kind, vellumark::platform::TIniLineKind::Key) << line;
        EXPECT_EQ(vellumark::platform::unquote(info.value), v) << line;
    }
    // A value that needs no protection is stored unchanged, while "a" with its own quotes gains a
    // second pair, of which unquote removes one.
    EXPECT_EQ(storedIniValue("plain value"), "plain value");
    EXPECT_EQ(storedIniValue("\"a\""), "\"\"a\"\"");
}

} // namespace
