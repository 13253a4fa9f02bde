#pragma once

#include <stdexcept>
#include <string>

namespace vellumark {

// The one error type of the program. Event handlers let it propagate; the GUI catches it at the
// edge of every handler and shows its message in the error box.
class EVellumarkError : public std::runtime_error {
public:
    explicit EVellumarkError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace vellumark
