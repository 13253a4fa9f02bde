#include "collect/SyslogFormats.h"

#include "capture/ErrorKind.h"
#include "capture/ErrorList.h"
#include "collect/Text.h"
#include "common/ControlText.h"
#include "common/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace vellumark::collect {

namespace {

constexpr std::string_view kAppName = "php3";
constexpr std::string_view kOwnAppName = "vellumark-collect";
constexpr std::string_view kLocalTag = "vellumark";
constexpr std::string_view kNil = "-";
// RFC 5424's longest HOSTNAME and PROCID.
constexpr std::size_t kMaxHostName = 255;
constexpr std::size_t kMaxProcId = 128;

// A header field: NILVALUE when empty, otherwise at most `limit` bytes, each outside printable
// US-ASCII (a blank would end the field) as "_".
void appendHeaderField(std::string& out, std::string_view text, std::size_t limit) {
    if (text.empty()) {
        out += kNil;
        return;
    }
    for (const char c : text.substr(0, limit))
        out += (c > ' ' && c < 0x7F) ? c : '_';
}

// A PARAM-VALUE: UTF-8 with its control characters escaped (after the Latin-1 reading, which
// makes a byte 0x80-0x9F a C1 control), and '"', '\' and ']' escaped by a backslash. Escaped in
// place, from the back, so that an entry costs no buffer of its own.
void appendParamValue(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    appendUtf8OrLatin1(out, text);
    escapeLogTextFrom(out, start, TFinalCr::Escaped);
    const auto special = [](char c) { return c == '"' || c == '\\' || c == ']'; };
    const std::size_t escapes = static_cast<std::size_t>(
        std::count_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), special));
    if (escapes == 0)
        return;
    std::size_t from = out.size();
    out.resize(out.size() + escapes);
    std::size_t to = out.size();
    while (from > start) {
        const char c = out[--from];
        out[--to] = c;
        if (special(c))
            out[--to] = '\\';
    }
}

// Makes the bytes of out from start on UTF-8, as appendUtf8OrLatin1 does, with out's own spare
// room for the copy: the common text, UTF-8 already, is only read.
void makeUtf8From(std::string& out, std::size_t start) {
    const std::size_t length = out.size() - start;
    if (isValidUtf8(std::string_view(out).substr(start)))
        return;
    out.reserve(out.size() + 2 * length); // a byte read as Latin-1 takes two: no reallocation below
    appendUtf8OrLatin1(out, std::string_view(out.data() + start, length));
    out.erase(start, length);
}

void appendNumber(std::string& out, long value) {
    out += std::to_string(value);
}

void appendPriority(std::string& out, TSeverity severity) {
    out += '<';
    appendNumber(out, syslogPriority(severity));
    out += '>';
}

} // namespace

TSeverity severityOf(std::string_view errorType) {
    switch (errorKindOf(errorType)) {
    case TErrorKind::Error:
        return isCoreError(errorType) ? TSeverity::Crit : TSeverity::Err;
    case TErrorKind::Warning:
        return TSeverity::Warning;
    case TErrorKind::Notice:
        return TSeverity::Notice;
    case TErrorKind::Other:
        break;
    }
    return TSeverity::Info;
}

std::string_view kindNameOf(std::string_view errorType) {
    switch (errorKindOf(errorType)) {
    case TErrorKind::Error:
        return "error";
    case TErrorKind::Warning:
        return "warning";
    case TErrorKind::Notice:
        return "notice";
    case TErrorKind::Other:
        break;
    }
    return "other";
}

void appendLocalSyslog(std::string& out, const TEntryView& entry, long ourPid) {
    appendPriority(out, severityOf(entry.fields.ErrorType));
    out += kLocalTag;
    out += '[';
    appendNumber(out, ourPid);
    out += "]: ";
    appendLogText(out, entry.fields.Host);
    out += '(';
    appendLogText(out, entry.fields.Pid);
    out += ") ";
    appendDisplayLine(out, entry.fields, TFieldBytes::Escaped);
}

void appendRfc5424(std::string& out, const TEntryView& entry,
                   std::chrono::system_clock::time_point received) {
    const TErrorEntryView& record = entry.fields;
    appendPriority(out, severityOf(record.ErrorType));
    out += "1 ";
    appendRfc3339(out, received);
    out += ' ';
    appendHeaderField(out, entry.fields.Host, kMaxHostName);
    out += ' ';
    out += kAppName;
    out += ' ';
    appendHeaderField(out, entry.fields.Pid, kMaxProcId);
    out += ' ';
    out += kindNameOf(record.ErrorType);
    out += " [";
    out += kStructuredDataId;
    out += " file=\"";
    appendParamValue(out, record.FileName);
    out += "\" line=\"";
    appendParamValue(out, record.LineNumber);
    out += "\" type=\"";
    appendParamValue(out, record.ErrorType);
    out += "\" stamp=\"";
    appendParamValue(out, entry.fields.Stamp);
    // Where the bytes came from, beside the host the report names itself.
    out += "\" peer=\"";
    appendParamValue(out, entry.fields.Peer);
    out += "\"] ";
    const std::size_t message = out.size();
    appendDisplayLine(out, record, TFieldBytes::AsStored);
    makeUtf8From(out, message);
    // Escaped once UTF-8: a byte 0x80-0x9F read as Latin-1 has become a C1 control. The message
    // ends the line, so its final CR is the line's.
    escapeLogTextFrom(out, message, TFinalCr::Kept);
}

void appendLocalSyslogNote(std::string& out, TSeverity severity, std::string_view text, long ourPid) {
    appendPriority(out, severity);
    out += kLocalTag;
    out += '[';
    appendNumber(out, ourPid);
    out += "]: ";
    appendLogText(out, text);
}

void appendRfc5424Note(std::string& out, TSeverity severity, std::string_view text, std::string_view ourHost,
                       long ourPid, std::chrono::system_clock::time_point when) {
    appendPriority(out, severity);
    out += "1 ";
    appendRfc3339(out, when);
    out += ' ';
    appendHeaderField(out, ourHost, kMaxHostName);
    out += ' ';
    out += kOwnAppName;
    out += ' ';
    appendNumber(out, ourPid);
    out += " - - ";
    const std::size_t start = out.size();
    appendUtf8OrLatin1(out, text);
    escapeLogTextFrom(out, start, TFinalCr::Escaped);
}

void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    const long micros = static_cast<long>(duration_cast<microseconds>(sinceEpoch - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    ::localtime_r(&t, &local);
    const long offset = local.tm_gmtoff / 60;
    const long offsetAbs = offset < 0 ? -offset : offset;
    char text[64];
    const int n =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec, micros, offset < 0 ? '-' : '+', offsetAbs / 60, offsetAbs % 60);
    if (n > 0)
        out.append(text, static_cast<std::size_t>(n));
}

void appendOctetCounted(std::string& out, std::string_view message) {
    appendNumber(out, static_cast<long>(message.size()));
    out += ' ';
    out += message;
}

} // namespace vellumark::collect
