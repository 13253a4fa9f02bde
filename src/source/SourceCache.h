#pragma once

#include "source/SourceFile.h"

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace vellumark {

// The windows read last, at most so many files and bytes, the oldest used going first. A window
// serves only while its file has the stamp it was read with. Not thread-safe: its owner locks.
class TSourceCache {
public:
    static constexpr std::size_t kMaxFiles = 32;
    static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;

    explicit TSourceCache(std::size_t maxFiles = kMaxFiles, std::size_t maxBytes = kMaxBytes)
        : m_maxFiles(maxFiles), m_maxBytes(maxBytes) {}

    // What the window of path read with stamp gives for line (see fromWindow); none when there is
    // no such window or it does not hold enough around the line. A window of another stamp goes.
    std::optional<TSourceResult> find(const std::string& path, const TFileStamp& stamp, std::uint64_t line,
                                      const TReadLimits& limits);
    // Keeps a window of path (replacing the one it had), as the newest.
    void store(const std::string& path, const TFileStamp& stamp, TSourceWindow window);

    std::size_t files() const { return m_entries.size(); }
    std::size_t bytes() const { return m_bytes; }

private:
    struct TEntry {
        std::string path;
        TFileStamp stamp;
        TSourceWindow window;
        std::size_t bytes = 0;
    };
    std::list<TEntry>::iterator locate(const std::string& path);
    void drop(std::list<TEntry>::iterator at);

    std::size_t m_maxFiles;
    std::size_t m_maxBytes;
    std::size_t m_bytes = 0;
    std::list<TEntry> m_entries; // newest first
};

} // namespace vellumark
