#pragma once

// Files as the tests use them: a temporary folder of their own, and whole files.

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

// A folder of its own under $TMPDIR (or /tmp), removed with everything in it when it goes.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

// The bytes of a file; empty when it cannot be read.
std::string readFile(const std::string& path);
// The lines of a text, without their LF; a last piece without LF is a line too.
std::vector<std::string> splitLines(std::string_view text);

} // namespace vellumark::testing
