#pragma once

#include "collect/Output.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::collect {

// Makes the output an option asked for, once the loop is there.
using TOutputMaker = std::function<std::unique_ptr<TOutput>(const TOutputContext& context)>;

// What a row makes of its option's value: the output to make, or the one line that says why the
// value will not do.
struct TOutputPlan {
    TOutputMaker make;
    std::string error;
};
using TOutputFactory = TOutputPlan (*)(std::string_view option, const std::string& value);

// A line of --help: the option as written there, and its text, lines after the first separated
// by '\n'.
struct TOptionHelp {
    std::string_view option;
    std::string_view text;
};

// One output option of the command line.
struct TOutputRow {
    std::string_view option; // "--json"
    std::string_view value;  // what the usage line calls its value: "FILE"
    TOutputFactory factory;
    std::vector<TOptionHelp> help;
    bool takesQueue = false; // --syslog-queue sets how much it keeps
};

// The outputs, in the order they are made, opened, closed and summed up.
const std::vector<TOutputRow>& outputTable();

} // namespace vellumark::collect
