#include "app/Text.h"

#include <QByteArrayView>
#include <QStringDecoder>

namespace vellumark {

QString fromBytes(std::string_view bytes) {
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(view);
    if (decoder.hasError())
        return QString::fromLatin1(view);
    return text;
}

QString screenText(std::string_view bytes) {
    QString text = fromBytes(bytes);
    if (text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.remove(QLatin1Char('\r'));
    }
    return text;
}

} // namespace vellumark
