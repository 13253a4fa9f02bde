#pragma once

// The printers of Printers.h for QtTest, which finds toString beside the type.

#include "support/Printers.h"

namespace vellumark {

char* toString(const TSettings& settings);

} // namespace vellumark
