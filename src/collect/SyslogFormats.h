#pragma once

#include "collect/Entry.h"

#include <chrono>
#include <string>
#include <string_view>

// The messages of the syslog outputs: one finished entry, or a note of the collector's own, in the
// plain form of the local socket or as RFC 5424. Every function appends to out. In every text
// that a message carries, control characters are written as a text log writes them
// (common/ControlText.h: ESC as #033; the CR that ends the report's message stays).
namespace vellumark::collect {

// Syslog severities (RFC 5424) and the user facility.
enum class TSeverity { Crit = 2, Err = 3, Warning = 4, Notice = 5, Info = 6 };
inline constexpr int kFacilityUser = 1;
inline int syslogPriority(TSeverity severity) {
    return kFacilityUser * 8 + static_cast<int>(severity);
}

// Core-error crit, the other errors err, warnings warning, notices notice, anything else info.
TSeverity severityOf(std::string_view errorType);
// "error", "warning", "notice" or "other".
std::string_view kindNameOf(std::string_view errorType);

// The plain form for the local socket: "<PRI>vellumark[PID]: host(pid) display-line", the fields'
// bytes as they are but for their control characters.
void appendLocalSyslog(std::string& out, const TEntryView& entry, long ourPid);

// The enterprise number of the structured data's ID: 32473 is the one RFC 5612 reserves for
// examples in documentation.
inline constexpr std::string_view kStructuredDataId = "php3@32473";

// One RFC 5424 message, without framing: received is when the entry was finished, written in the
// local time with its offset. Header fields hold only printable US-ASCII; parameter values and
// the message are UTF-8, a byte outside a well-formed sequence read as Latin-1.
void appendRfc5424(std::string& out, const TEntryView& entry, std::chrono::system_clock::time_point received);

// A message of the collector's own in the same forms (APP-NAME vellumark-collect, no structured
// data), for what it has to say to the log host itself.
void appendLocalSyslogNote(std::string& out, TSeverity severity, std::string_view text, long ourPid);
void appendRfc5424Note(std::string& out, TSeverity severity, std::string_view text, std::string_view ourHost,
                       long ourPid, std::chrono::system_clock::time_point when);

// RFC 5424's TIMESTAMP: 2026-12-22T09:21:03.123456+01:00.
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point when);

// RFC 6587 octet counting: the message's length, a blank, the message.
void appendOctetCounted(std::string& out, std::string_view message);

} // namespace vellumark::collect
