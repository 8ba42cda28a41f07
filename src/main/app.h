// The start-up sequence every command shares, and the dispatch to the command.
#pragma once

#include <string>
#include <vector>

namespace kavro {

class Runtime;

// Runs the program on the run time; gives the exit status.
int run_program(Runtime& runtime, const std::vector<std::string>& argv);

}  // namespace kavro
