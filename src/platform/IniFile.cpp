/*
 * Gets, sets and removes single keys of INI files by joining the INI grammar to file access. A
 * read streams the opened file through findIniValue. A change hands replaceFile a plan function,
 * which is called with the old content and returns the edit to apply. Nothing is kept between
 * calls: each one opens the file afresh.
 */
#include "platform/IniFile.h"

#include "common/VellumarkError.h"
#include "platform/FileReplace.h"
#include "platform/IniGrammar.h"
#include "platform/PosixFiles.h"

#include <sys/stat.h>

#include <vector>

namespace vellumark::platform {

std::string iniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    const TUniqueFd file = openRegularForReading(path, nullptr);
    if (!file.valid())
        return std::string(defaultValue);
    return findIniValue(readFromStart(file.get()), section, key).value_or(std::string(defaultValue));
}

void iniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
    const auto plan = [&](const TReadBytes& oldContent) {
        return planIniEdit(oldContent, section, key, value);
    };
    if (!replaceFile(path, plan))
        throw EVellumarkError("Unable to write to " + path);
}

void iniDeleteKey(const std::string& path, std::string_view section, std::string_view key) {
    {
        // A first look, so that a missing key causes no rewrite. The block closes this descriptor
        // before the replacement starts.
        const TUniqueFd file = openRegularForReading(path, nullptr);
        if (!file.valid() || !planIniRemoval(readFromStart(file.get()), section, key))
            return;
    }
    // Planned again on what the replacement reads; a key gone meanwhile leaves the bytes as
    // they are.
    const auto plan = [&](const TReadBytes& oldContent) {
        return planIniRemoval(oldContent, section, key).value_or(TFileEdit{});
    };
    if (!replaceFile(path, plan))
        throw EVellumarkError("Unable to write to " + path);
}

void iniDeleteKeys(const std::string& path, std::string_view section, std::span<const std::string> keys) {
    // Views into keys, which outlives them.
    std::vector<std::string_view> held;
    {
        const TUniqueFd file = openRegularForReading(path, nullptr);
        if (!file.valid())
            return;
        const TReadBytes content = readFromStart(file.get());
        for (const std::string& key : keys)
            if (planIniRemoval(content, section, key))
                held.push_back(key);
    }
    // One removal at a time, each planned on the file as the one before left it, since a removal
    // shifts the offsets of the lines after it.
    for (std::string_view key : held)
        iniDeleteKey(path, section, key);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace vellumark::platform
