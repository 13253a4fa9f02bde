#pragma once

#include "common/UniqueFd.h"

#include <atomic>

namespace vellumark::platform {

// A descriptor that any thread makes readable to wake another thread's event loop, at most once
// until that thread has looked: a burst of signals costs one wake-up. The woken thread calls
// acknowledge() first, then looks at whatever the signals announced; what is announced after the
// acknowledgement wakes it again.
class TWakeup {
public:
    // Throws EVellumarkError when the system gives no eventfd.
    TWakeup();

    // The descriptor to watch for reading.
    int fd() const { return m_fd.get(); }

    // Thread-safe. What the caller wrote before it is visible to the thread that acknowledges
    // after it.
    void signal();
    // On the woken thread: makes the descriptor quiet again and lets the next signal wake it.
    void acknowledge();

private:
    TUniqueFd m_fd;
    std::atomic<bool> m_pending{false};
};

} // namespace vellumark::platform
