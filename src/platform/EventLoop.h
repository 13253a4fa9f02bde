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
    using Callback = std::function<void()>;
    // Gets the epoll events that fired (EPOLLIN, EPOLLHUP, EPOLLERR, ...).
    using IoCallback = std::function<void(std::uint32_t events)>;
    using TimerId = std::uint64_t;

    // Throws EVellumarkError when the system gives no epoll or eventfd descriptor.
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Watches fd for events (level-triggered); a second watch of the same fd replaces the first.
    // Throws EVellumarkError when epoll refuses the descriptor.
    void watch(int fd, std::uint32_t events, IoCallback callback);
    // Changes the events watched; 0 keeps the watch but reports nothing.
    void setEvents(int fd, std::uint32_t events);
    // Forgets fd; events already collected for it are dropped. Call it before closing fd.
    void unwatch(int fd);
    bool watches(int fd) const { return m_watches.count(fd) != 0; }

    // Runs callback once, after delay, on the loop's thread.
    TimerId startTimer(std::chrono::milliseconds delay, Callback callback);
    void stopTimer(TimerId id);

    // Waits at most timeout (forever when negative) for something to do, then does all of it:
    // the posted tasks, the descriptors that are ready, the timers that are due. Returns whether
    // anything ran.
    bool runOnce(std::chrono::milliseconds timeout);
    // Runs until quit(), then runs the tasks posted before it.
    void run();

    // Called at the end of every pass that ran anything (for example to write out what the
    // pass produced in one go); nullptr removes it.
    void setAfterPass(Callback callback) { m_afterPass = std::move(callback); }

    // Thread-safe: runs task on the loop's thread at its next pass, in the order posted.
    void post(Callback task);
    // Thread-safe: makes run() return after its current pass.
    void quit();
    bool quitRequested() const { return m_quit.load(std::memory_order_acquire); }

private:
    using Clock = std::chrono::steady_clock;
    struct Watch {
        std::uint64_t serial;
        std::uint32_t events;
        std::shared_ptr<IoCallback> callback;
    };

    bool runPosted();
    bool runDueTimers();
    int timeoutUntilNextTimer(std::chrono::milliseconds timeout) const;

    UniqueFd m_epoll;
    TWakeup m_wakeup; // signalled by post() and quit()
    // Keyed by descriptor; the serial in the epoll data tells a stale event from the fd's next watch.
    std::unordered_map<int, Watch> m_watches;
    std::uint64_t m_nextSerial = 1;

    std::multimap<Clock::time_point, TimerId> m_timerQueue;
    std::unordered_map<TimerId, std::pair<Clock::time_point, Callback>> m_timers;
    TimerId m_nextTimer = 1;
    Callback m_afterPass;

    std::mutex m_postedMutex;
    std::vector<Callback> m_posted;
    std::atomic<bool> m_quit{false};
};

} // namespace vellumark::platform
