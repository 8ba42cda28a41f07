/*
 * Runs shell command lines through popen and, built on that, node scripts inside e2e/. The script
 * path first probes for node and for the needed package's folder, and fills `unavailable` instead
 * of running when either is lacking, so a caller can tell a script that never ran from one that
 * failed.
 */
#include "support/node_script.h"
#include "support/paths.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kavro::test {

namespace {
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

ScriptRun run_e2e_script(const std::string& script_and_args, const std::string& needs) {
  ScriptRun run;
  const std::string e2e = test::source_dir() + "/e2e";
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    run.unavailable = "node is not installed";
    return run;
  }
  if (!is_dir(e2e + "/node_modules/" + needs)) {
    run.unavailable = "e2e/node_modules is missing (run scripts/setup.sh or npm ci in e2e/)";
    return run;
  }
  return run_command("cd '" + e2e + "' && node " + script_and_args);
}

ScriptRun run_command(const std::string& command) {
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;  // status stays -1
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  // This is the raw wait status, not an exit code: on Linux a command that exits with 1 gives 256.
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace kavro::test
