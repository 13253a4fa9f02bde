#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// How a frame's place stands in CallStack: function + " (" + file + " at line " + line + ")\r\n".
inline constexpr std::string_view kPlaceOpen = " (";
inline constexpr std::string_view kPlaceAtLine = " at line ";
inline constexpr std::string_view kPlaceClose = ")\r\n";
inline constexpr std::size_t kPlaceOverhead = kPlaceOpen.size() + kPlaceAtLine.size() + kPlaceClose.size();

// One frame of a call stack, as views into the record's CallStack.
struct TStackFrame {
    std::string_view Function;
    std::string_view File; // empty, as Line, when !HasLocation
    std::string_view Line;
    bool HasLocation = false;
};

// What the interpreter keeps of a report besides the six fields, for a sink that asks for it
// (the window's list stores none of it).
struct TRecordExtras {
    // From the message line, each at most kMaxValueLength bytes; empty without one. The stamp is
    // the text before the second blank ("2026-12-22 09:21:827217"); the host runs from there to
    // the last "(" before the marker, and the pid from that "(" to the marker's ")".
    std::string Stamp;
    std::string Host;
    std::string Pid;
    // The address the connection came from, without its port ("192.0.2.7", "2001:db8::1"); empty
    // where no connection is known. It belongs to the connection, not to the report.
    std::string Peer;

    // The frames in report order, as the lengths of their pieces in CallStack: laid end to end in
    // the form above (the function alone for a frame with no place), they give CallStack exactly.
    struct TFrameLengths {
        static constexpr std::uint32_t kNoLocation = 0xFFFFFFFFu;
        std::uint32_t function = 0;
        std::uint32_t file = kNoLocation;
        std::uint32_t line = 0;
        bool operator==(const TFrameLengths&) const = default;
    };
    std::vector<TFrameLengths> Frames;

    // Empties the report's parts (the peer stays) but keeps the capacity.
    void clear() {
        Stamp.clear();
        Host.clear();
        Pid.clear();
        Frames.clear();
    }

    bool operator==(const TRecordExtras&) const = default;
};

// Calls onFrame(const TStackFrame&) for every frame of a record, in order; callStack is the
// record's CallStack, which the frames were kept from.
template <class OnFrame>
void forEachFrame(std::string_view callStack, std::span<const TRecordExtras::TFrameLengths> frames,
                  OnFrame&& onFrame) {
    std::size_t at = 0;
    for (const TRecordExtras::TFrameLengths& lengths : frames) {
        TStackFrame frame;
        frame.Function = callStack.substr(at, lengths.function);
        at += lengths.function;
        if (lengths.file != TRecordExtras::TFrameLengths::kNoLocation) {
            frame.HasLocation = true;
            at += kPlaceOpen.size();
            frame.File = callStack.substr(at, lengths.file);
            at += lengths.file + kPlaceAtLine.size();
            frame.Line = callStack.substr(at, lengths.line);
            at += lengths.line + kPlaceClose.size();
        }
        onFrame(frame);
    }
}

template <class OnFrame>
void forEachFrame(std::string_view callStack, const TRecordExtras& extras, OnFrame&& onFrame) {
    forEachFrame(callStack, std::span<const TRecordExtras::TFrameLengths>(extras.Frames), onFrame);
}

} // namespace vellumark
