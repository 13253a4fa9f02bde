#pragma once

// One printer per type, for the failure messages of Google Test (which finds PrintTo beside the
// type) and, through the Qt support, of QtTest.

#include "capture/ErrorDetails.h"
#include "platform/ServerSocket.h"
#include "settings/Settings.h"

#include <ostream>
#include <sstream>
#include <string>

namespace vellumark {

void PrintTo(const TSettings& settings, std::ostream* os);
// Every field by its name, its bytes escaped as C string literals show them.
void PrintTo(const TErrorDetails& record, std::ostream* os);

} // namespace vellumark

namespace vellumark::platform {

void PrintTo(const TSocketError& error, std::ostream* os);

} // namespace vellumark::platform

namespace vellumark::testing {

// What PrintTo writes, as a string.
template <class T> std::string printed(const T& value) {
    std::ostringstream out;
    PrintTo(value, &out);
    return out.str();
}

} // namespace vellumark::testing
