/*
 * Walks a JSON tree recursively and lays it out as indented text, handing keys to append_string
 * and scalars and empty containers to append_value.
 */
#include "json/pretty.h"

namespace kavro::json {

namespace {

void append_pretty(std::string& out, const Value& v, size_t depth) {
  const auto newline = [&](size_t level) {
    out.push_back('\n');
    out.append(2 * level, ' ');
  };
  if (v.type() == Type::Array && !v.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const Value& item : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      append_pretty(out, item, depth + 1);
    }
    // The closing bracket goes back to the container's own level: for an array at depth 1 the
    // items get four spaces and the bracket two.
    newline(depth);
    out.push_back(']');
  } else if (v.type() == Type::Object && !v.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const Member& m : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      append_string(out, m.key);
      out += ": ";
      append_pretty(out, m.value, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else {
    append_value(out, v);
  }
}

}  // namespace

std::string to_pretty_string(const Value& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

}  // namespace kavro::json
