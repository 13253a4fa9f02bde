// The JSON Lines of every captured report, read back with Qt's JSON parser, field by field.
#include "../CollectSupport.h"
#include "Programs.h"
#include "capture/TraceInterpreter.h"
#include "support/Reports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUtf8StringView>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace vellumark;
namespace vt = vellumark::testing;

namespace {

// What a field's bytes must read back as: a string of those bytes when they are UTF-8, an array
// of their values otherwise.
QJsonValue text(std::string_view bytes) {
    if (QUtf8StringView(bytes.data(), static_cast<qsizetype>(bytes.size())).isValidUtf8())
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QJsonArray values;
    for (const char c : bytes)
        values.append(static_cast<int>(static_cast<unsigned char>(c)));
    return values;
}

QJsonValue numberOrText(std::string_view bytes) {
    static const std::regex number("0|[1-9][0-9]{0,8}");
    if (std::regex_match(bytes.begin(), bytes.end(), number))
        return static_cast<double>(std::stol(std::string(bytes)));
    return text(bytes);
}

QJsonObject expectedObject(const vt::TFinished& f) {
    QJsonArray stack;
    std::string joined; // the frames laid end to end
    forEachFrame(f.record.CallStack, f.extras, [&](const TStackFrame& frame) {
        joined += frame.Function;
        if (frame.HasLocation)
            joined += " (" + std::string(frame.File) + " at line " + std::string(frame.Line) + ")\r\n";
        QJsonObject o;
        o["function"] = text(frame.Function);
        o["file"] = frame.HasLocation ? text(frame.File) : QJsonValue(QJsonValue::Null);
        o["line"] = frame.HasLocation ? numberOrText(frame.Line) : QJsonValue(QJsonValue::Null);
        stack.append(o);
    });
    QJsonObject o;
    o["time"] = text(f.extras.Stamp);
    o["host"] = text(f.extras.Host);
    o["pid"] = numberOrText(f.extras.Pid);
    o["peer"] = "127.0.0.1"; // where the test's connections come from
    o["type"] = text(f.record.ErrorType);
    o["file"] = text(f.record.FileName);
    o["line"] = numberOrText(f.record.LineNumber);
    o["message"] = text(f.record.ErrorMessage);
    o["stack"] = stack;
    o["datetime"] = text(f.record.DateTime);
    if (joined != f.record.CallStack)
        o["callstack"] = text(f.record.CallStack);
    return o;
}

std::string compactJson(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Reports that JSON must take care of: bytes that are not UTF-8, quotes, backslashes and control
// characters, numbers that are not numbers, and frames without a place.
std::string craftedReports() {
    const std::string s = "2026-12-22 09:21:827217 web1(4711) ";
    const std::string odd = "2026-12-22 09:21:000001 (null)(47x1) ";
    return s + "start: warning\n" + s + "message: caf\xe9 au lait \xff\n" + s +
           "location: /www/\xe9t\xe9.php3:007\n" + s + "end: warning\n" + s + "start: notice\n" + s +
           "message: say \"C:\\temp\\\" \x01\x02\x1f\x7f\ttab\r\n" + s +
           "location: " + "/www/a.php3:" + std::string(440, '9') + "\n" + s + "function: f\n" + s +
           "function: g\n" + s + "location: /www/b.php3:0\n" + s + "end: notice\n" + odd + "start: error\n" +
           odd + "message: \xc3\xa9l\xc3\xa8ve \xe2\x82\xac\n" + odd + "end: error\n";
}

// A report of more frames than the collector keeps: its stack goes out as callstack too.
std::string tooManyFrames() {
    const std::string s = "2026-12-22 09:21:827217 web1(4711) ";
    std::string report = s + "start: warning\n" + s + "message: deep\n";
    for (std::size_t i = 0; i <= kMaxStackFrames; ++i)
        report += s + "function: f\n";
    return report + s + "end: warning\n";
}

TEST(JsonLines, EverySampleFieldByField) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path});
    ASSERT_TRUE(collector.listening());

    std::vector<std::string> streams;
    for (const char* sample : vt::kReportSamples)
        streams.push_back(vt::readSample(sample));
    streams.push_back(vt::readSample("no_error.txt"));
    streams.push_back(craftedReports());
    streams.push_back(tooManyFrames());
    std::vector<std::string> expected;
    for (const std::string& stream : streams) {
        ASSERT_TRUE(vt::sendReport(collector.port(), stream));
        for (const vt::TFinished& f : vt::finishedOf(stream))
            expected.push_back(compactJson(expectedObject(f)));
    }
    ASSERT_EQ(expected.size(), 9u + 3u + 1u);
    ASSERT_TRUE(vt::waitForLines(path, expected.size()));
    EXPECT_EQ(collector.stop(), 0);

    const std::string content = vt::readFile(path);
    std::vector<std::string> actual;
    for (const std::string& line : vt::splitLines(content)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError)
            << error.errorString().toStdString() << " in " << line;
        ASSERT_TRUE(doc.isObject()) << line;
        const QStringList keys = doc.object().keys();
        EXPECT_EQ(keys.size(), keys.contains("callstack") ? 11 : 10) << line.substr(0, 200);
        actual.push_back(compactJson(doc.object()));
    }
    // The connections were read in an order of the kernel's; the entries of each come in order.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);

    // The members in their order, an object per line.
    const std::regex layout(
        "\\{\"time\":.*,\"host\":.*,\"pid\":.*,\"peer\":.*,\"type\":.*,\"file\":.*,\"line\":.*,"
        "\"message\":.*,\"stack\":\\[.*\\],\"datetime\":\"[^\"]*\"(,\"callstack\":.*)?\\}");
    std::size_t withCallStack = 0;
    for (const std::string& line : vt::splitLines(content)) {
        EXPECT_TRUE(line.size() > 100000 || std::regex_match(line, layout)) << line;
        withCallStack += line.find("\"callstack\":") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(withCallStack, 1u);
    EXPECT_NE(content.find("\"datetime\":\"22/12/2026 09:21\""), std::string::npos);
    EXPECT_NE(content.find("\"line\":\"007\""), std::string::npos);
    // The place glued onto the cut message line.
    EXPECT_NE(content.find("\"file\":\"/home/www/scripts/long_message.php3\",\"line\":2,"),
              std::string::npos);
    EXPECT_NE(content.find("\"pid\":\"47x1\""), std::string::npos);
    EXPECT_NE(content.find("\"message\":[99,97,102,233,"), std::string::npos);
}

} // namespace
