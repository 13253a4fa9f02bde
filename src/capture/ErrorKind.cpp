/*
 * Finds the kind of an error type by searching a small table of names, after dropping one trailing
 * CR.
 */
#include "capture/ErrorKind.h"

#include "common/AsciiText.h"

namespace vellumark {

TErrorKind errorKindOf(std::string_view errorType) {
    if (errorType.ends_with('\r'))
        errorType.remove_suffix(1);
    struct Name {
        std::string_view text;
        TErrorKind kind;
    };
    static constexpr Name kNames[] = {
        {"Error", TErrorKind::Error},          {"Parse", TErrorKind::Error},
        {"Core-error", TErrorKind::Error},     {"Warning", TErrorKind::Warning},
        {"Core-warning", TErrorKind::Warning}, {"Notice", TErrorKind::Notice},
    };
    for (const Name& name : kNames)
        if (equalsIgnoringAsciiCase(errorType, name.text))
            return name.kind;
    // An empty type, or one with spaces around a known name, equals no entry and ends here.
    return TErrorKind::Other;
}

} // namespace vellumark
