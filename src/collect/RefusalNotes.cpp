#include "collect/RefusalNotes.h"

namespace vellumark::collect {

bool TRefusalNotes::take(const TPeerAddress& peer, TClock::time_point now) {
    const auto it = m_lastNote.find(peer);
    if (it != m_lastNote.end()) {
        if (now - it->second < kInterval) {
            ++m_unnoted;
            return false;
        }
        it->second = now;
        return true;
    }
    if (m_lastNote.size() >= kMaxAddresses) {
        // Those noted more than a minute ago need not be remembered any longer.
        std::erase_if(m_lastNote, [&](const auto& entry) { return now - entry.second >= kInterval; });
        if (m_lastNote.size() >= kMaxAddresses) {
            ++m_unnoted;
            return false;
        }
    }
    m_lastNote.emplace(peer, now);
    return true;
}

} // namespace vellumark::collect
