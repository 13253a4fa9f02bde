#pragma once

// Stepping an event loop of our own while a test waits, on the test's thread: the loop sleeps
// while there is nothing to do, as it does on the listener's thread.

#include "support/Loopback.h"

#include "platform/EventLoop.h"

#include <functional>
#include <string_view>

namespace vellumark::testing {

// Runs passes of the loop until done holds, or for timeoutMs; returns whether it holds. done is
// tested after every pass, and every few milliseconds for what other threads change.
bool waitUntil(platform::TEventLoop& loop, const std::function<bool()>& done, int timeoutMs = 10000);

// Runs the loop for ms milliseconds, without waking it itself; returns how many passes did
// something.
int runFor(platform::TEventLoop& loop, int ms);

// Sends every byte, running the loop whenever the socket's buffer is full, so that the server
// reads. False on an error or after timeoutMs.
bool sendServing(platform::TEventLoop& loop, TClient& client, std::string_view bytes, int timeoutMs = 5000);

} // namespace vellumark::testing
