#pragma once

// The captured reports of the real interpreter (tests/samples), and the ways a peer cuts a
// stream into writes.

#include "capture/ErrorDetails.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::testing {

// The folder of the captured reports.
std::string samplesFolder();
std::string samplePath(std::string_view name);
// The bytes of a sample; throws std::runtime_error when it cannot be read.
std::string readSample(std::string_view name);

// The samples that hold one or two reports each; every one but the last holds exactly one.
inline constexpr const char* kReportSamples[] = {
    "nested_warning.txt",    "toplevel.txt",     "fqdn_hostname.txt", "parse_error.txt",
    "fatal_in_function.txt", "long_message.txt", "two_errors.txt"};

// The stream with its script paths moved to a folder named by tag, so that every peer's entries
// differ.
std::string inFolder(std::string stream, std::string_view tag);
// A sample whose script paths lie in a folder named by tag.
std::string distinctReport(std::string_view sample, std::string_view tag);

// A finished record as the interpreter would fill it.
TErrorDetails record(std::string type, std::string file, std::string line, std::string message,
                     std::string stack = "", std::string time = "05/10/1999 19:22");

// The stamp the interpreter puts before every line it sends.
inline const std::string kTraceStamp = "1999-10-05 19:22:000001 vm(1) ";
// One stamped line of a report, with its LF.
std::string traceLine(const std::string& rest);

// A call stack as a report lists it: each function with its place, FILE:LINE.
using Frames = std::vector<std::pair<std::string, std::string>>;
// A report of this kind ("warning", "error"...) at place (FILE:LINE), every line after stamp.
std::string report(const std::string& kind, const std::string& message, const std::string& place,
                   const Frames& frames = {}, const std::string& stamp = kTraceStamp);

// A report whose message is "report N": a flood of them tells which entries were kept.
std::string numberedReport(std::size_t n);
// N of an entry made of numberedReport(N), or -1 for any other message.
long long reportNumber(std::string_view message);

// The lines of a stream, each with its LF, as the interpreter writes them (one write per line).
std::vector<std::string> linesOf(std::string_view stream);
// The stream in pieces of `size` bytes, cut without regard to the lines.
std::vector<std::string> piecesOf(std::string_view stream, std::size_t size);

// A fixed-seed generator for bulk random bytes (splitmix64: cheap even unoptimised).
class TRandomBytes {
public:
    explicit TRandomBytes(std::uint64_t seed) : m_state(seed) {}
    void fill(char* out, std::size_t size);

private:
    std::uint64_t m_state;
};

} // namespace vellumark::testing
