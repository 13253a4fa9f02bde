/*
 * Multiplexes descriptors, timers and posted tasks on one thread through epoll. A pass of runOnce
 * sleeps until a descriptor is ready, the nearest timer is due, the wake-up is signalled or the
 * timeout ends; it then runs the descriptor callbacks, the posted tasks and the due timers, in
 * that order. A tag in the epoll data leads from an event back to its entry in m_watches. A
 * pending timer sits in both m_timerQueue, ordered by due time, and m_timers, which holds its
 * callback. Other threads hand over work through m_posted, under its mutex, and m_quit.
 */
#include "platform/EventLoop.h"

#include "common/VellumarkError.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <sys/epoll.h>

namespace vellumark::platform {

namespace {

constexpr int kMaxEvents = 64;
// The wake-up descriptor's tag in the epoll data; a watch's tag holds its descriptor and serial.
constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);

std::uint64_t tagOf(int fd, std::uint64_t serial) {
    // Serial 5 and descriptor 7 give 0x0000000500000007. The cast to 32 bits keeps a sign
    // extension of fd out of the serial's half.
    return (serial << 32) | static_cast<std::uint32_t>(fd);
}

[[noreturn]] void fail(const char* what) {
    // Reads errno, so call it straight after the call that failed.
    throw EVellumarkError(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

TEventLoop::TEventLoop() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!m_epoll.valid())
        fail("epoll_create1");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wakeup.fd(), &event) != 0)
        fail("epoll_ctl");
}

TEventLoop::~TEventLoop() = default;

void TEventLoop::watch(int fd, std::uint32_t events, TIoCallback callback) {
    // epoll refuses to add a descriptor it already holds, so the earlier watch has to go first.
    unwatch(fd);
    // Cut to the 32 bits that fit in a tag; otherwise the comparison in runOnce would fail once
    // the counter passes them.
    const std::uint64_t serial = m_nextSerial++ & 0xFFFFFFFFu;
    if (events != 0) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = tagOf(fd, serial);
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            fail("epoll_ctl");
    }
    m_watches[fd] = TWatch{serial, events, std::make_shared<TIoCallback>(std::move(callback))};
}

void TEventLoop::setEvents(int fd, std::uint32_t events) {
    const auto it = m_watches.find(fd);
    if (it == m_watches.end() || it->second.events == events)
        return;
    // A descriptor in the epoll set always reports hang-ups and errors: one that is to report
    // nothing leaves the set.
    epoll_event event{};
    event.events = events;
    event.data.u64 = tagOf(fd, it->second.serial);
    int rc = 0;
    // A watch with events 0 is not in the epoll set, so the old and the new mask together decide
    // between removing, adding and modifying.
    if (events == 0)
        rc = ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    else if (it->second.events == 0)
        rc = ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event);
    else
        rc = ::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &event);
    if (rc != 0)
        fail("epoll_ctl");
    it->second.events = events;
}

void TEventLoop::unwatch(int fd) {
    const auto it = m_watches.find(fd);
    if (it == m_watches.end())
        return;
    if (it->second.events != 0)
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(it);
}

TEventLoop::TTimerId TEventLoop::startTimer(std::chrono::milliseconds delay, TCallback callback) {
    const TTimerId id = m_nextTimer++;
    const Clock::time_point due = Clock::now() + delay;
    m_timers.emplace(id, std::make_pair(due, std::move(callback)));
    m_timerQueue.emplace(due, id);
    return id;
}

void TEventLoop::stopTimer(TTimerId id) {
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    // Several timers can share one due time, so the id picks the entry among them.
    const auto [first, last] = m_timerQueue.equal_range(it->second.first);
    for (auto q = first; q != last; ++q) {
        if (q->second == id) {
            m_timerQueue.erase(q);
            break;
        }
    }
    m_timers.erase(it);
}

int TEventLoop::timeoutUntilNextTimer(std::chrono::milliseconds timeout) const {
    if (m_timerQueue.empty())
        return timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // timer is due.
    const auto untilTimer =
        std::chrono::ceil<std::chrono::milliseconds>(m_timerQueue.begin()->first - Clock::now());
    const auto wait = std::max(untilTimer, std::chrono::milliseconds(0));
    if (timeout.count() >= 0 && timeout < wait)
        return static_cast<int>(timeout.count());
    // Keeps the wait within an int. A timer further off than 1 << 30 ms just costs a pass that
    // runs nothing before the next wait.
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1 << 30));
}

bool TEventLoop::runOnce(std::chrono::milliseconds timeout) {
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(m_epoll.get(), events, kMaxEvents, timeoutUntilNextTimer(timeout));
    // After an interrupting signal n is -1: the loop below is skipped, while posted tasks and due
    // timers still get their turn.
    if (n < 0 && errno != EINTR)
        fail("epoll_wait");

    bool ran = false;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            m_wakeup.acknowledge(); // the posted tasks run below
            continue;
        }
        const int fd = static_cast<int>(tag & 0xFFFFFFFFu);
        const auto it = m_watches.find(fd);
        // Unwatched, or watched anew, by a callback that ran before in this pass.
        if (it == m_watches.end() || it->second.serial != (tag >> 32) || it->second.events == 0)
            continue;
        const std::shared_ptr<TIoCallback> callback = it->second.callback; // survives its own unwatch
        (*callback)(events[i].events);
        ran = true;
    }
    // The call stands left of the ||, so that it is made even when ran is already true.
    ran = runPosted() || ran;
    ran = runDueTimers() || ran;
    if (ran && m_afterPass)
        m_afterPass();
    return ran;
}

void TEventLoop::run() {
    while (!quitRequested())
        runOnce(std::chrono::milliseconds(-1));
    // With quit() called before run(), no pass takes place and this is where the posted tasks run.
    runPosted();
}

void TEventLoop::post(TCallback task) {
    {
        const std::lock_guard lock(m_postedMutex);
        m_posted.push_back(std::move(task));
    }
    // Signalled after the task is queued, so that the pass it wakes finds the task.
    m_wakeup.signal();
}

void TEventLoop::quit() {
    m_quit.store(true, std::memory_order_release);
    m_wakeup.signal();
}

bool TEventLoop::runPosted() {
    std::vector<TCallback> tasks;
    {
        const std::lock_guard lock(m_postedMutex);
        // Taking the whole batch lets the tasks run without the mutex, so a task may itself call
        // post(); what it posts waits for the next pass.
        tasks.swap(m_posted);
    }
    for (TCallback& task : tasks)
        task();
    return !tasks.empty();
}

bool TEventLoop::runDueTimers() {
    if (m_timerQueue.empty())
        return false;
    // Only what is due now: a timer that a callback starts with no delay waits for the next pass.
    const Clock::time_point now = Clock::now();
    std::vector<TTimerId> due;
    // The due timers leave the queue at once but stay in m_timers until their turn, which is how
    // stopTimer can still cancel one of them.
    for (auto it = m_timerQueue.begin(); it != m_timerQueue.end() && it->first <= now;)
        due.push_back(it->second), it = m_timerQueue.erase(it);
    for (const TTimerId id : due) {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue; // stopped by a callback before it
        TCallback callback = std::move(it->second.second);
        // Erased before the call: the callback may start timers, which can rehash m_timers, or
        // stop its own id, which then finds nothing.
        m_timers.erase(it);
        callback();
    }
    return !due.empty();
}

} // namespace vellumark::platform
