#include "app/Text.h"

#include "common/ShownText.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <string>

namespace vellumark {

namespace {

// The characters of bytes that the rules have chosen the decoding of. Qt's UTF-8 decoding would
// drop a leading byte-order mark of its own accord; the rules have dealt with that one already,
// so every byte here becomes a character.
QString decode(std::string_view bytes, TTextEncoding encoding) {
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (encoding == TTextEncoding::Latin1)
        return QString::fromLatin1(view);
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder(view);
}

} // namespace

QString fromBytes(std::string_view bytes) {
    const TShownBytes shown = shownBytes(bytes);
    return decode(shown.bytes, shown.encoding);
}

QString screenText(std::string_view bytes) {
    const TShownBytes shown = shownBytes(bytes);
    if (shown.bytes.find('\r') == std::string_view::npos && !holdsShownControl(shown.bytes, shown.encoding))
        return decode(shown.bytes, shown.encoding);
    std::string utf8;
    appendShownUtf8(utf8, bytes);
    return decode(utf8, TTextEncoding::Utf8);
}

} // namespace vellumark
