// The process entry: sane standard streams, SIGPIPE ignored, the run time, the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/app.h"
#include "runtime/runtime.h"

namespace {
// A closed standard stream is opened on /dev/null, so that later writes and reads
// never land on an unrelated file that took its number.
void open_missing_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
}
}  // namespace

int main(int argc, char** argv) {
  open_missing_std_streams();
  signal(SIGPIPE, SIG_IGN);
  auto runtime = kavro::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    return 1;
  }
  std::vector<std::string> args(argv, argv + argc);
  int status = kavro::run_program(**runtime, args);
  std::fflush(stdout);
  (*runtime)->shutdown();
  return status;
}
