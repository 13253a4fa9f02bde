/*
 * Blocks the given signals and reads them from a signalfd that the loop watches, so the callback
 * runs as ordinary code on the loop, not in a signal handler. Blocking comes first, since an
 * unblocked signal would still take its default action.
 */
#include "collect/Signals.h"

#include "common/VellumarkError.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vellumark::collect {

TSignals::TSignals(platform::TEventLoop& loop, std::initializer_list<int> signals,
                   std::function<void(int)> onSignal)
    : m_loop(loop), m_onSignal(std::move(onSignal)) {
    ::sigemptyset(&m_set);
    for (const int s : signals)
        ::sigaddset(&m_set, s);
    sigset_t oldMask;
    // Returns the error number itself, so errno is not consulted.
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &m_set, &oldMask); rc != 0)
        throw EVellumarkError(std::string("cannot block signals: ") + std::strerror(rc));
    m_fd = TUniqueFd(::signalfd(-1, &m_set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!m_fd.valid()) {
        // Saved before the mask is restored, which could overwrite errno.
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        throw EVellumarkError(std::string("signalfd: ") + std::strerror(error));
    }
    m_loop.watch(m_fd.get(), EPOLLIN, [this](std::uint32_t) { readSignals(); });
}

// The signals stay blocked: one that comes while the program ends does not end it by its
// default action, after everything was written.
TSignals::~TSignals() {
    m_loop.unwatch(m_fd.get());
}

void TSignals::readSignals() {
    signalfd_siginfo info[8];
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        // Ends the drain: once nothing is pending, the non-blocking read fails with EAGAIN.
        if (n <= 0)
            return;
        // A read yields whole records: two pending signals give two calls.
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i)
            m_onSignal(static_cast<int>(info[i].ssi_signo));
    }
}

} // namespace vellumark::collect
