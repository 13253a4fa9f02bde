#pragma once

// Running the Qt event loop while a test or a benchmark waits: a real loop, which sleeps while
// there is nothing to do, as the program's does.

#include "support/Loopback.h"

#include <functional>
#include <string_view>

namespace vellumark::testing {

// Runs the event loop until done holds, or for timeoutMs; returns whether it holds. done is tested
// after every pass of the loop, and every few milliseconds for what other threads change.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Runs the event loop for ms milliseconds, without waking it itself.
void runFor(int ms);

// Sends every byte from the thread that serves the other end: whenever the socket's buffer is
// full the event loop runs, so that the server reads. False on an error or after timeoutMs.
bool sendServing(TClient& client, std::string_view bytes, int timeoutMs = 5000);

} // namespace vellumark::testing
