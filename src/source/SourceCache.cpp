/*
 * Keeps file windows in a list ordered by last use, with a running byte count beside it. A hit in
 * find moves to the front, while store evicts from the back. Both remove entries through drop, so
 * that the count follows the list.
 */
#include "source/SourceCache.h"

#include <algorithm>

namespace vellumark {

std::list<TSourceCache::TEntry>::iterator TSourceCache::locate(const std::string& path) {
    return std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& e) { return e.path == path; });
}

void TSourceCache::drop(std::list<TEntry>::iterator at) {
    m_bytes -= at->bytes;
    m_entries.erase(at);
}

std::optional<TSourceResult> TSourceCache::find(const std::string& path, const TFileStamp& stamp,
                                                std::uint64_t line, const TReadLimits& limits) {
    const auto at = locate(path);
    if (at == m_entries.end())
        return std::nullopt;
    if (at->stamp != stamp) {
        drop(at);
        return std::nullopt;
    }
    // splice relinks the node without copying it, so the iterator stays valid for the next line.
    m_entries.splice(m_entries.begin(), m_entries, at);
    return fromWindow(at->window, path, line, limits);
}

void TSourceCache::store(const std::string& path, const TFileStamp& stamp, TSourceWindow window) {
    if (const auto at = locate(path); at != m_entries.end())
        drop(at);
    std::size_t bytes = path.size();
    for (const std::string& l : window.lines)
        bytes += l.size();
    // The path's earlier window is gone by now, so a window too big to keep leaves the path
    // uncached.
    if (bytes > m_maxBytes || m_maxFiles == 0)
        return;
    while (!m_entries.empty() && (m_entries.size() >= m_maxFiles || m_bytes + bytes > m_maxBytes))
        drop(std::prev(m_entries.end()));
    m_entries.push_front({path, stamp, std::move(window), bytes});
    m_bytes += bytes;
}

} // namespace vellumark
