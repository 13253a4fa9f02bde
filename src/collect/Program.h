#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vellumark::collect {

// The whole program: parses the command line, opens the outputs, listens, and runs until SIGTERM
// or SIGINT. Returns the exit status (0 stopped by a signal, 1 the address cannot be listened on,
// 2 a usage error or an output that cannot be opened); --help and --version go to out, every
// message to err as one line.
int runCollect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace vellumark::collect
