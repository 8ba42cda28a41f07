/*
 * Tries each interpreter by importing the module in it, and runs the script with the first one
 * whose probe exits with 0; with none, the returned run carries only the reason.
 */
#include "support/python_script.h"
#include "support/paths.h"

#include <cstdlib>

namespace kavro::test {

ScriptRun run_python_script(const std::string& module, const std::string& script, const std::string& args,
                            const std::string& stdin_path) {
  ScriptRun run;
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import " + module + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) {
    run.unavailable = "no python3 with the module " + module + " (run scripts/setup.sh)";
    return run;
  }
  // The paths are quoted for the shell, but args is not, so it can hold several arguments.
  std::string cmd = python + " '" + test::source_dir() + "/tests/" + script + "' " + args;
  if (!stdin_path.empty()) cmd += " < '" + stdin_path + "'";
  return run_command(cmd);
}

}  // namespace kavro::test
