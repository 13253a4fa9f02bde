// The connection assembler and interpreter on arbitrary bytes in arbitrary pieces. Checks that the
// entries do not depend on where the reads split the bytes, that the one-pass scan agrees with
// the line-by-line reference, and that the unfinished tail stays bounded.
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "capture/TraceInterpreter.h"
#include "common/VellumarkError.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace vellumark;

namespace {

std::vector<TErrorDetails> entries(const TErrorList& list) {
    std::vector<TErrorDetails> out;
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(list.entry(i).toDetails());
    return out;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    std::uint32_t seed = data[0] | (data[1] << 8);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Reference: cut the whole text into lines (glued ones apart), bound each, interpret them one by one.
    TErrorList reference;
    {
        TTraceInterpreter interp(reference);
        const auto parse = [&](std::string_view line) {
            interp.ParseTraceLine(line.substr(0, kMaxLineLength));
        };
        const std::size_t consumed = SplitTraceText(bytes, parse);
        if (consumed < bytes.size())
            cutGluedLines(bytes.substr(consumed), parse);
    }

    // The same bytes in one read, and in pieces whose sizes come from the seed.
    TErrorList whole, pieces;
    TTraceConnection a(whole), b(pieces);
    a.feed(bytes);
    a.close();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 97, bytes.size() - pos);
        b.feed(bytes.substr(pos, n));
        check(b.tailSize() <= kMaxLineLength);
        pos += n;
    }
    b.close();

    const auto expected = entries(reference);
    check(entries(whole) == expected);
    check(entries(pieces) == expected);
    for (const TErrorDetails& e : expected) {
        check(e.ErrorType.size() <= kMaxErrorTypeLength);
        check(e.ErrorMessage.size() <= kMaxValueLength);
        check(e.DateTime.size() <= 16);
    }
    return 0;
}
