/*
 * Builds report streams for tests, from sample files or line by line, and cuts them up as a sender
 * might. Each built line is a stamp, a keyword with its value, and a line feed. numberedReport()
 * and reportNumber() are a pair: the number written into the message is read back to tell which
 * reports arrived, so their prefixes must stay the same.
 */
#include "support/Reports.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace vellumark::testing {

std::string samplesFolder() {
    return VELLUMARK_SAMPLES_DIR;
}

std::string samplePath(std::string_view name) {
    return samplesFolder() + "/" + std::string(name);
}

std::string readSample(std::string_view name) {
    std::ifstream in(samplePath(name), std::ios::binary);
    // Throwing keeps a missing sample from passing as an empty stream.
    if (!in)
        throw std::runtime_error("cannot read the sample " + std::string(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TErrorDetails record(std::string type, std::string file, std::string line, std::string message,
                     std::string stack, std::string time) {
    TErrorDetails r;
    r.DateTime = std::move(time);
    r.FileName = std::move(file);
    r.LineNumber = std::move(line);
    r.ErrorType = std::move(type);
    r.ErrorMessage = std::move(message);
    r.CallStack = std::move(stack);
    return r;
}

std::string inFolder(std::string stream, std::string_view tag) {
    const std::string_view from = "/home/www/scripts/";
    const std::string to = "/home/www/" + std::string(tag) + "/";
    // The search resumes behind the inserted text; with the tag "scripts" the replacement equals
    // the original and would otherwise be found forever.
    for (std::size_t at = stream.find(from); at != std::string::npos; at = stream.find(from, at + to.size()))
        stream.replace(at, from.size(), to);
    return stream;
}

std::string distinctReport(std::string_view sample, std::string_view tag) {
    return inFolder(readSample(sample), tag);
}

std::string traceLine(const std::string& rest) {
    return kTraceStamp + rest + "\n";
}

std::string report(const std::string& kind, const std::string& message, const std::string& place,
                   const Frames& frames, const std::string& stamp) {
    const auto line = [&stamp](const std::string& rest) { return stamp + rest + "\n"; };
    std::string out = line("start: " + kind) + line("message: " + message) + line("location: " + place);
    // A report without frames has no count line at all, rather than one saying 0.
    if (!frames.empty())
        out += line("frames: " + std::to_string(frames.size()));
    for (const auto& [function, at] : frames)
        out += line("function: " + function) + line("location: " + at);
    return out + line("end: " + kind);
}

std::string numberedReport(std::size_t n) {
    return traceLine("start: warning") + traceLine("message: report " + std::to_string(n)) +
           traceLine("location: /www/flood.php3:" + std::to_string(n % 1000)) + traceLine("end: warning");
}

long long reportNumber(std::string_view message) {
    constexpr std::string_view prefix = "report ";
    // At most 18 digits are accepted, which always fit a long long, so the sum below cannot
    // overflow. A bare prefix gives -1 as well.
    if (!message.starts_with(prefix) || message.size() == prefix.size() ||
        message.size() > prefix.size() + 18)
        return -1;
    long long n = 0;
    for (const char c : message.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::vector<std::string> linesOf(std::string_view stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t lf = stream.find('\n', start);
        // Each line keeps its line feed, so joining the lines gives the stream back: "a\nb"
        // becomes "a\n" and "b".
        const std::size_t end = lf == std::string_view::npos ? stream.size() : lf + 1;
        lines.emplace_back(stream.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::vector<std::string> piecesOf(std::string_view stream, std::size_t size) {
    std::vector<std::string> pieces;
    // The size must be above zero, or the loop would never advance. The last piece may be shorter:
    // 50 bytes in pieces of 23 give 23, 23 and 4.
    for (std::size_t at = 0; at < stream.size(); at += size)
        pieces.emplace_back(stream.substr(at, size));
    return pieces;
}

void TRandomBytes::fill(char* out, std::size_t size) {
    // Each step mixes the advanced state into 8 bytes, so equal starting states give equal bytes.
    // A size that is no multiple of 8 drops the rest of its last word: filling 4 bytes twice
    // differs from filling 8 once.
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out + i, &z, std::min<std::size_t>(8, size - i));
    }
}

} // namespace vellumark::testing
