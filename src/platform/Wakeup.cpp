#include "platform/Wakeup.h"

#include "common/VellumarkError.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

namespace vellumark::platform {

TWakeup::TWakeup() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!m_fd.valid())
        throw EVellumarkError(std::string("eventfd: ") + std::strerror(errno));
}

void TWakeup::signal() {
    // Both sides exchange the flag, so that whichever comes second sees what the other wrote
    // before: a signal is never lost between an acknowledgement and the look that follows it.
    if (m_pending.exchange(true, std::memory_order_acq_rel))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fd.get(), &one, sizeof one);
}

void TWakeup::acknowledge() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd.get(), &count, sizeof count);
    m_pending.exchange(false, std::memory_order_acq_rel);
}

} // namespace vellumark::platform
