#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// One server folder and the local folder that holds a copy of it: "/var/www" -> "/home/me/shop".
// A server folder with a drive letter or a backslash is a Windows one; "." stands for the
// relative paths the interpreter reports.
struct TFolderMapping {
    std::string Server;
    std::string Local;

    bool operator==(const TFolderMapping&) const = default;
};

// Where a reported file lies here, or why it does not.
struct TLocalPath {
    enum class TKind { Mapped, AsReported, NoFile, Unmapped, Outside };
    TKind kind = TKind::NoFile;
    std::string path;    // the local file for Mapped and AsReported
    std::string message; // the one line that says why not, for the others

    bool found() const { return kind == TKind::Mapped || kind == TKind::AsReported; }
};

// Whether a numeric address (IPv4, IPv6, in brackets or not, an IPv4-mapped IPv6 one) is a
// loopback address of this machine.
bool isLoopbackAddress(std::string_view address);

// The local file of a reported path. The longest matching server folder wins, on whole path
// components; a Windows server folder matches without regard to ASCII case and with "\" and "/"
// alike, and the rest of the path has its "\" turned into "/". The result is normalised
// lexically, and a ".." that would leave the local folder is refused. A path that no mapping
// matches is used as reported only when it is absolute and the peer is a loopback address; a
// relative one only under a mapping whose server folder is ".". No file system call.
TLocalPath mapReportedPath(std::string_view reported, const std::vector<TFolderMapping>& mappings,
                           std::optional<std::string_view> peer);

} // namespace vellumark
