// Runs a reference script of tests/ with a python3 that has the module it
// needs (Debian's /usr/bin/python3 first: its packages are where setup.sh puts
// them). Without one the test is skipped, except under CI=true, where it fails
// (KAVRO_REQUIRE_SCRIPT_RAN).
#pragma once

#include <string>

#include "support/node_script.h"

namespace kavro::test {

// Runs `python3 tests/<script> <args>` with `stdin_path` (when not empty) as its input.
ScriptRun run_python_script(const std::string& module, const std::string& script, const std::string& args,
                            const std::string& stdin_path = {});

}  // namespace kavro::test
