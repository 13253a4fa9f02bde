// The INI reader and writer on arbitrary file content: read, write a key, read back. For keys and
// values that an INI line can hold, the written value comes back and every other line stays.
#include "common/VellumarkError.h"
#include "platform/IniFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

using namespace vellumark;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

const std::string& fuzzFile() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/vellumark-ini-fuzz-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        check(dir != nullptr);
        return std::string(dir) + "/fuzz.ini";
    }();
    return path;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Makes text a valid key, value or section name: no CR, LF or NUL, no blanks or quotes at the ends.
std::string tidy(std::string_view raw, std::string_view forbidden) {
    std::string s;
    for (char c : raw)
        if (c != '\r' && c != '\n' && c != '\0' && forbidden.find(c) == std::string_view::npos)
            s += c;
    while (!s.empty() && (blank(s.front()) || s.front() == '"' || s.front() == '\''))
        s.erase(s.begin());
    while (!s.empty() && (blank(s.back()) || s.back() == '"' || s.back() == '\''))
        s.pop_back();
    return s;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::size_t keyLength = data[0] % 32, valueLength = data[1] * 9u, sectionLength = data[2] % 16;
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    auto take = [&](std::size_t n) {
        const std::string_view piece = rest.substr(0, n);
        rest.remove_prefix(piece.size());
        return piece;
    };
    std::string key = tidy(take(keyLength), "=");
    const std::string value = tidy(take(valueLength), "").substr(0, 2047);
    std::string section = tidy(take(sectionLength), "[]");
    const std::string content(rest);
    while (!key.empty() && (key.front() == ';' || key.front() == '[')) {
        key.erase(key.begin());
        key = tidy(key, "="); // blanks after the dropped character may uncover another one
    }
    if (section.empty())
        section = "General";

    const std::string& path = fuzzFile();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // Reading never fails, whatever the content.
    (void)platform::iniReadString(path, section, key.empty() ? "k" : key, "default");
    if (key.empty())
        return 0;

    platform::iniWriteString(path, section, key, value);
    check(platform::iniReadString(path, section, key, "\x01missing") == value);

    // Every other line is unchanged: the old and new texts differ in one place only, where one old
    // line became the key's line, or the key's line (and its section's header) came in.
    const std::vector<std::string> before = lines(content), after = lines(readAll(path));
    // A last line without a line end may get one (LF or CR LF) so that a line can follow it.
    const bool openEnd = !content.empty() && content.back() != '\n';
    auto same = [&](std::size_t b, std::size_t a) {
        return before[b] == after[a] || (openEnd && b + 1 == before.size() && after[a] == before[b] + "\r");
    };
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && same(prefix, prefix))
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           same(before.size() - 1 - suffix, after.size() - 1 - suffix))
        ++suffix;
    const std::size_t changedOld = before.size() - prefix - suffix;
    const std::size_t changedNew = after.size() - prefix - suffix;
    check(changedOld <= 1 && changedNew >= changedOld && changedNew <= 2);
    return 0;
}
