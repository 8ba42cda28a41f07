// The servers the load driver runs as child processes of its own.
#pragma once

#include <string>

namespace kavro::load {

// The floor: answers every EVENT with an accepting OK and every REQ with EOSE
// at once, on one thread per processor it may use. Prints "listening on ws://127.0.0.1:PORT" and runs
// until SIGTERM or SIGINT.
int run_null_relay();

// The floor of the relay's own work: on the relay's run time and HTTP
// upgrade, each message read by the relay's frame reader, router and event
// codec; an EVENT's id recomputed and its signature checked, answered with
// the relay's OK; a REQ answered with EOSE; nothing stored. Prints the same
// line and runs until SIGTERM or SIGINT.
int run_floor_relay();

// The client protocol with the real EVENT and REQ handlers, intake, writer
// and live threads on the store in `db_dir`, behind the test acceptor. Prints
// the same line and runs until SIGTERM or SIGINT.
int run_inproc_relay(const std::string& db_dir);

}  // namespace kavro::load
