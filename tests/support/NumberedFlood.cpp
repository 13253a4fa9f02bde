/*
 * Sends numbered reports over one connection from its own thread, gathering them into batches. The
 * owner steers the thread through atomic flags: release() ends the hold, while join() raises the
 * stop flag before waiting, so it cuts a running flood short.
 */
#include "support/NumberedFlood.h"

#include "support/Reports.h"

#include <chrono>
#include <string>

namespace vellumark::testing {

TNumberedFlood::TNumberedFlood(std::uint16_t port, TPlan plan)
    : m_client(port), m_thread([this, plan] { run(plan); }) {}

TNumberedFlood::~TNumberedFlood() {
    join();
}

void TNumberedFlood::join() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void TNumberedFlood::run(TPlan plan) {
    std::string batch;
    std::size_t inBatch = 0;
    const auto sendBatch = [&] {
        if (batch.empty())
            return true;
        if (!m_client.send(batch, &m_stop)) {
            // A send that ends because of the stop flag does not count as a failure.
            m_failed = !m_stop;
            return false;
        }
        m_sent += inBatch;
        batch.clear();
        inBatch = 0;
        return true;
    };
    bool ok = true;
    for (std::size_t n = 0; ok && n < plan.count && !m_stop; ++n) {
        // Flushing first makes sent() exact during the hold: with perWrite 16 and holdAt 20, the 4
        // reports left over go out and it reads 20.
        if (n == plan.holdAt) {
            ok = sendBatch();
            while (ok && !m_released && !m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        batch += numberedReport(n);
        if (++inBatch == plan.perWrite)
            ok = ok && sendBatch();
    }
    if (ok)
        sendBatch();
    m_client.finish();
    m_done = true;
}

} // namespace vellumark::testing
