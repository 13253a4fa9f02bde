#pragma once

#include "platform/ServerSocket.h"

#include <string>

namespace vellumark {

// How a program puts the server socket's errors into words.
using TSocketWords = std::string (*)(const platform::TSocketError& error);

// The window's, which its design fixes: "Windows socket error: %s (%d), on API '%s'" for a failed
// call, "Asynchronous socket error %d" for an error on a connection, "Can't create new socket",
// and any other text as it is.
std::string windowSocketWords(const platform::TSocketError& error);

// The collector's, short and lower-case as its other messages: "socket error: Address already in
// use (98) in bind", "socket error: Connection reset by peer (104) on a connection".
std::string collectorSocketWords(const platform::TSocketError& error);

} // namespace vellumark
