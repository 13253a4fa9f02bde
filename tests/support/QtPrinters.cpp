/*
 * Copies the printed text with qstrdup, because QtTest frees it with delete[].
 */
#include "support/QtPrinters.h"

#include <QByteArray>

namespace vellumark {

char* toString(const TSettings& settings) {
    return qstrdup(testing::printed(settings).c_str());
}

} // namespace vellumark
