#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vellumark::platform {

// Our stand-in for the private-profile service: reads and writes one key of an INI file at a time.

// Returns the value of key in section, or defaultValue when the file, the section or the key is
// missing. Section and key names match without regard to ASCII case; blanks (spaces, tabs)
// around names and values are ignored; a value in a matching pair of quotes loses them; lines
// starting with ";" are comments; the first matching section and key win; at most 2047
// characters of a value are returned. Only regular files are read (a folder, FIFO or device
// reads as a missing file). Never fails.
std::string iniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view defaultValue);

// Sets key in section to value, keeping every other byte of the file. Creates the file and its
// folder when missing. Symbolic links are followed; an existing file is written only where its
// own permissions allow writing it. Atomic: the new content goes to a temporary file in the same
// folder that is renamed over the old one, with the old file's owner and permission bits. Where
// that cannot be done (the folder refuses the temporary file, or the file belongs to another
// owner or group than a replacement could be given), the file is rewritten in place instead, and
// a failure part way can leave it with part of the new content. Throws EVellumarkError "Unable
// to write to <path>" on failure, otherwise leaving the file as it was.
void iniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value);

// Removes key from section: the line a read finds it on goes, with its line ending, and every
// other byte stays. Nothing is written when no read finds the key (the file, the section or the
// key is missing). Written as iniWriteString writes; throws EVellumarkError "Unable to write to
// <path>" on failure, otherwise leaving the file as it was.
void iniDeleteKey(const std::string& path, std::string_view section, std::string_view key);

// Removes each of keys from section as iniDeleteKey does; the file is read once to find which of
// them it holds, so that keys it does not hold cost nothing.
void iniDeleteKeys(const std::string& path, std::string_view section, std::span<const std::string> keys);

// True only for an existing regular file (after following symbolic links).
bool isRegularFile(const std::string& path);

} // namespace vellumark::platform
