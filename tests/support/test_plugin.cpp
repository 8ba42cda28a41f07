// A write-policy plugin for tests, set by its environment:
//   KAVRO_TEST_PLUGIN_MODE   how it answers each request line (below)
//   KAVRO_TEST_PLUGIN_COUNT  the k of "exit_after" and the n of "reverse"
//   KAVRO_TEST_PLUGIN_LOG    a file each request line is appended to
//   KAVRO_TEST_PLUGIN_PIDS   a file its pid and process group are appended to
//   KAVRO_TEST_PLUGIN_FDS    a file the numbers of its open descriptors go to
//   KAVRO_TEST_PLUGIN_IGNORE_TERM=1  SIGTERM is ignored
//   KAVRO_TEST_PLUGIN_GO     the file "slow" waits for
// Modes: "accept" (the default), "content" (by the event's content:
// "reject:<msg>", "shadow:<msg>", else accept), "reverse" (n lines taken,
// then answered last first), "array" ([id, "accept", null]), "reject_null"
// (msg null), "reject_none" (no msg), "capital" ("Accept"), "blank" (an empty
// line and a line of spaces before each answer), "duplicate" (a line with
// "action" twice, then a reject "after the duplicate"), "never" (reads, never
// answers), "exit_after" (answers k, then exits when it reads the next line,
// so that line's call is surely pending at the exit), "exit_at_once" (exits
// before reading), "stop_reading" (never reads), "slow" (answers each line
// with a reject "slow" once the file KAVRO_TEST_PLUGIN_GO names exists).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct Request {
  std::string id;
  std::string content;
};

Request parse(const std::string& line) {
  auto v = kavro::json::parse(line);
  Request r;
  if (!v || v->type() != kavro::json::Type::Object) return r;
  for (const auto& m : v->as_object()) {
    if (m.key != "event" || m.value.type() != kavro::json::Type::Object) continue;
    for (const auto& e : m.value.as_object()) {
      if (e.key == "id" && e.value.type() == kavro::json::Type::String) r.id = e.value.as_string();
      if (e.key == "content" && e.value.type() == kavro::json::Type::String) r.content = e.value.as_string();
    }
  }
  return r;
}

std::string quoted(const std::string& s) {
  std::string out;
  kavro::json::append_string(out, s);
  return out;
}

void say(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::string answer(const std::string& id, const std::string& action, const std::string& msg) {
  return "{\"id\":" + quoted(id) + ",\"action\":" + quoted(action) + ",\"msg\":" + quoted(msg) + "}";
}

}  // namespace

int main() {
  if (env("KAVRO_TEST_PLUGIN_IGNORE_TERM") == "1") signal(SIGTERM, SIG_IGN);
  const std::string pids = env("KAVRO_TEST_PLUGIN_PIDS");
  if (!pids.empty()) {
    std::ofstream(pids, std::ios::app) << getpid() << ' ' << getpgrp() << '\n';
  }
  const std::string fds = env("KAVRO_TEST_PLUGIN_FDS");
  if (!fds.empty()) {
    std::string list;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
        list += std::string(e->d_name) + "\n";
      }
      closedir(d);
    }
    std::ofstream(fds) << list;
  }
  const std::string mode = env("KAVRO_TEST_PLUGIN_MODE", "accept");
  if (mode == "exit_at_once") return 0;
  const long count = std::atol(env("KAVRO_TEST_PLUGIN_COUNT", "1").c_str());
  const std::string log = env("KAVRO_TEST_PLUGIN_LOG");
  if (mode == "stop_reading") {
    for (;;) pause();
  }
  std::vector<std::string> held;
  long answered = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!log.empty()) std::ofstream(log, std::ios::app) << line << '\n';
    const Request r = parse(line);
    if (mode == "exit_after" && answered >= count) return 0;
    if (mode == "never") continue;
    if (mode == "reverse") {
      held.push_back(r.id);
      if (static_cast<long>(held.size()) < count) continue;
      for (auto it = held.rbegin(); it != held.rend(); ++it) say(answer(*it, "reject", *it));
      held.clear();
      continue;
    }
    if (mode == "content") {
      if (r.content.rfind("reject:", 0) == 0) {
        say(answer(r.id, "reject", r.content.substr(7)));
      } else if (r.content.rfind("shadow:", 0) == 0) {
        say(answer(r.id, "shadowReject", r.content.substr(7)));
      } else {
        say("{\"id\":" + quoted(r.id) + ",\"action\":\"accept\"}");
      }
    } else if (mode == "slow") {
      const std::string go = env("KAVRO_TEST_PLUGIN_GO");
      while (access(go.c_str(), F_OK) != 0) usleep(5000);
      say(answer(r.id, "reject", "slow"));
    } else if (mode == "array") {
      say("[" + quoted(r.id) + ",\"accept\",null]");
    } else if (mode == "reject_null") {
      say("{\"id\":" + quoted(r.id) + ",\"action\":\"reject\",\"msg\":null}");
    } else if (mode == "reject_none") {
      say("{\"action\":\"reject\",\"id\":" + quoted(r.id) + ",\"other\":[1,{\"x\":2}]}");
    } else if (mode == "capital") {
      say(answer(r.id, "Accept", "fine"));
    } else if (mode == "blank") {
      say("");
      say("    ");
      say(answer(r.id, "reject", "after blanks"));
    } else if (mode == "duplicate") {
      say("{\"id\":" + quoted(r.id) + ",\"action\":\"accept\",\"action\":\"accept\"}");
      say(answer(r.id, "reject", "after the duplicate"));
    } else {
      say("{\"id\":" + quoted(r.id) + ",\"action\":\"accept\"}");
    }
    ++answered;
  }
  return 0;
}
