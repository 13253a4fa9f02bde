#pragma once

#include "common/UniqueFd.h"
#include "platform/EventLoop.h"

#include <functional>
#include <initializer_list>

#include <signal.h>

namespace vellumark::collect {

// Signals delivered as events of the loop (signalfd): the signals are blocked for the thread, so
// they arrive only here, and stay blocked when it goes. Make it before any other thread starts,
// which then inherits the mask.
class TSignals {
public:
    TSignals(platform::TEventLoop& loop, std::initializer_list<int> signals,
             std::function<void(int)> onSignal);
    ~TSignals();
    TSignals(const TSignals&) = delete;
    TSignals& operator=(const TSignals&) = delete;

private:
    void readSignals();

    platform::TEventLoop& m_loop;
    sigset_t m_set{};
    TUniqueFd m_fd;
    std::function<void(int)> m_onSignal;
};

} // namespace vellumark::collect
