/*
 * Turns a path reported by a server into a path on this machine. mapReportedPath first sets aside
 * the placeholder names, then tries each mapping through matchLength and keeps the longest match
 * with the rest of the path. normalisedRest resolves that rest before it is joined to the local
 * folder. isLoopbackAddress is consulted only when no mapping matched, to decide whether an
 * absolute path may stand as reported.
 */
#include "source/FolderMappings.h"

#include <algorithm>
#include <cstddef>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vellumark {
namespace {

constexpr std::string_view kNoFileNames[] = {"", "(null)", "-"};

bool hasDriveLetter(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool isWindowsFolder(std::string_view folder) {
    return hasDriveLetter(folder) || folder.find('\\') != std::string_view::npos;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string slashed(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The size check leaves the root as "/". A drive root such as "C:/" does become "C:", which still
// matches "C:/x" because matchLength expects the slash next.
std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// How many bytes of path the folder covers, on whole components; none when it does not match.
std::optional<std::size_t> matchLength(std::string_view folder, std::string_view path, bool anyCase) {
    // The root already ends in its slash, so the component check below would refuse "/etc" for it.
    if (folder == "/")
        return path.starts_with('/') ? std::optional<std::size_t>(1) : std::nullopt;
    if (path.size() < folder.size())
        return std::nullopt;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        const char a = anyCase ? asciiLower(folder[i]) : folder[i];
        const char b = anyCase ? asciiLower(path[i]) : path[i];
        if (a != b)
            return std::nullopt;
    }
    // Keeps "/var/www" from matching "/var/www2/a.php": the folder must be followed by a slash or
    // the path's end.
    if (path.size() > folder.size() && path[folder.size()] != '/')
        return std::nullopt;
    return folder.size();
}

// The components of a relative path with "." and ".." resolved; none when a ".." climbs above it.
std::optional<std::string> normalisedRest(std::string_view rest) {
    // "/a/./b/../c.php" collects a and b, drops b, adds c.php and gives "/a/c.php". Empty parts
    // are skipped, so the rest may begin with a slash or not.
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (from <= rest.size()) {
        std::size_t slash = rest.find('/', from);
        if (slash == std::string_view::npos)
            slash = rest.size();
        const std::string_view part = rest.substr(from, slash - from);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        from = slash + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

std::string noLocalCopy(std::string_view reported) {
    return "No local copy of " + std::string(reported) + ": map its folder in Options > Source";
}

} // namespace

bool isLoopbackAddress(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    const std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

TLocalPath mapReportedPath(std::string_view reported, const std::vector<TFolderMapping>& mappings,
                           std::optional<std::string_view> peer) {
    using K = TLocalPath::TKind;
    if (std::find(std::begin(kNoFileNames), std::end(kNoFileNames), reported) != std::end(kNoFileNames))
        return {K::NoFile, {}, "This entry has no file"};

    const bool windowsPath = hasDriveLetter(reported) || reported.starts_with('\\');
    const bool absolute = reported.starts_with('/') || windowsPath;
    const TFolderMapping* best = nullptr;
    // The match length plus one, which leaves 0 for a "." mapping: a server folder that matches
    // replaces it, whatever the order of the list. Between equal lengths the earlier mapping
    // stays.
    std::size_t bestLength = 0;
    std::string bestRest;
    for (const TFolderMapping& m : mappings) {
        if (!m.Local.starts_with('/'))
            continue; // only an absolute local folder names a place here
        if (m.Server == "." || m.Server == "./") {
            if (!absolute && !best) {
                best = &m;
                bestRest = std::string(reported);
            }
            continue;
        }
        const bool windows = isWindowsFolder(m.Server);
        const std::string folder(withoutTrailingSlashes(windows ? slashed(m.Server) : m.Server));
        // Only a Windows folder turns backslashes; elsewhere a backslash is an ordinary character
        // of a file name.
        const std::string path = windows ? slashed(reported) : std::string(reported);
        const std::optional<std::size_t> length = matchLength(folder, path, windows);
        if (length && (!best || *length + 1 > bestLength)) {
            best = &m;
            bestLength = *length + 1;
            bestRest = path.substr(*length);
        }
    }
    if (!best) {
        if (reported.starts_with('/') && peer && isLoopbackAddress(*peer))
            return {K::AsReported, std::string(reported), {}};
        return {K::Unmapped, {}, noLocalCopy(reported)};
    }
    const std::optional<std::string> rest = normalisedRest(bestRest);
    // The longest match is final: no shorter mapping is tried when the rest climbs out, as "/../x"
    // does.
    if (!rest)
        return {K::Outside, {}, std::string(reported) + " lies outside the mapped folder"};
    std::string local(withoutTrailingSlashes(best->Local));
    // The rest begins with a slash, so a local "/" would give "//a.php"; with an empty rest the
    // "/" must stay.
    if (local == "/" && !rest->empty())
        local.clear();
    return {K::Mapped, local + *rest, {}};
}

} // namespace vellumark
