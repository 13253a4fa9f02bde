#pragma once

#include "common/UniqueFd.h"
#include "platform/Wakeup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vellumark::platform {

// An event loop over epoll for one thread: descriptors watched for readiness, single-shot
// timers, and tasks posted from other threads. Everything but post() and quit() belongs to the
// thread that runs the loop (or to whoever holds it before that thread starts). Callbacks may
// watch, unwatch, start and stop anything, their own watch or timer included.
class TEventLoop {
public:
    using TCallback = std::function<void()>;
    // Gets the epoll events that fired (EPOLLIN, EPOLLHUP, EPOLLERR, ...).
    using TIoCallback = std::function<void(std::uint32_t events)>;
    using TTimerId = std::uint64_t;

    // Throws EVellumarkError when the system gives no epoll or eventfd descriptor.
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Watches fd for events (level-triggered); a second watch of the same fd replaces the first.
    // Throws EVellumarkError when epoll refuses the descriptor.
    void watch(int fd, std::uint32_t events, TIoCallback callback);
    // Changes the events watched; 0 keeps the watch but reports nothing.
    void setEvents(int fd, std::uint32_t events);
    // Forgets fd; events already collected for it are dropped. Call it before closing fd.
    void unwatch(int fd);
    bool watches(int fd) const { return m_watches.count(fd) != 0; }

    // Runs callback once, after delay, on the loop's thread.
    TTimerId startTimer(std::chrono::milliseconds delay, TCallback callback);
    void stopTimer(TTimerId id);

    // Waits at most timeout (forever when negative) for something to do, then does all of it:
    // the posted tasks, the descriptors that are ready, the timers that are due. Returns whether
    // anything ran.
    bool runOnce(std::chrono::milliseconds timeout);
    // Runs until quit(), then runs the tasks posted before it.
    void run();

    // Called at the end of every pass that ran anything (for example to write out what the
    // pass produced in one go); nullptr removes it.
    void setAfterPass(TCallback callback) { m_afterPass = std::move(callback); }

    // Thread-safe: runs task on the loop's thread at its next pass, in the order posted.
    void post(TCallback task);
    // Thread-safe: makes run() return after its current pass.
    void quit();
    bool quitRequested() const { return m_quit.load(std::memory_order_acquire); }

private:
    using Clock = std::chrono::steady_clock;
    struct TWatch {
        std::uint64_t serial;
        std::uint32_t events;
        std::shared_ptr<TIoCallback> callback;
    };

    bool runPosted();
    bool runDueTimers();
    int timeoutUntilNextTimer(std::chrono::milliseconds timeout) const;

    TUniqueFd m_epoll;
    TWakeup m_wakeup; // signalled by post() and quit()
    // Keyed by descriptor; the serial in the epoll data tells a stale event from the fd's next watch.
    std::unordered_map<int, TWatch> m_watches;
    std::uint64_t m_nextSerial = 1;

    std::multimap<Clock::time_point, TTimerId> m_timerQueue;
    std::unordered_map<TTimerId, std::pair<Clock::time_point, TCallback>> m_timers;
    TTimerId m_nextTimer = 1;
    TCallback m_afterPass;

    std::mutex m_postedMutex;
    std::vector<TCallback> m_posted;
    std::atomic<bool> m_quit{false};
};

} // namespace vellumark::platform
