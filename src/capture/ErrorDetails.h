#pragma once

#include <string>

namespace vellumark {

// The record of one reported error, filled line by line while the report arrives. Every field
// holds the received bytes unchanged (8-bit text, no character-set conversion).
struct TErrorDetails {
    std::string DateTime;     // DD/MM/YYYY HH:MM, from the message line
    std::string FileName;     // from the first location line
    std::string LineNumber;   // from the first location line, kept as text
    std::string ErrorType;    // from the start line, first character upper-cased
    std::string ErrorMessage; // from the message line
    std::string CallStack;    // one line ended by CR LF per function + location pair

    // Empties every field but keeps the strings' capacity, so a reused record allocates nothing.
    void clear() {
        DateTime.clear();
        FileName.clear();
        LineNumber.clear();
        ErrorType.clear();
        ErrorMessage.clear();
        CallStack.clear();
    }

    bool operator==(const TErrorDetails&) const = default;
};

} // namespace vellumark
