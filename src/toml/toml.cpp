/*
 * Reads TOML text into a tree of tables and values, and writes such a tree back as text. Parser
 * walks the bytes once by recursive descent, building tables as it goes and remembering how each
 * was made, so that later headers and dotted keys can be accepted or refused. The first fault
 * stops it, and format_error turns that into a message with the source line and a caret, using
 * LineIndex for positions. The writer splits each table into plain entries and sections and
 * recurses through the sections. Values share their arrays and tables between copies until one is
 * changed, and their accessors check the kind before reading.
 */
#include "toml/toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"

namespace kavro::toml {

namespace {

bool is_datetime_kind(Kind kind) {
  return kind == Kind::OffsetDateTime || kind == Kind::LocalDateTime || kind == Kind::LocalDate ||
         kind == Kind::LocalTime;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// What TOML forbids in strings and comments: C0 controls and DEL (tab is handled by callers).
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Returns -1 for a character that is no digit in this radix. With radix 8, '7' gives 7 but '8'
// gives 8, which fails the last test and becomes -1; letters fail the same way in radix 10.
int digit_value(char c, int radix) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < radix ? d : -1;
}


void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += ch;
    }
  }
  out += '"';
}

// An empty key has to be quoted: all_of is true for an empty range, so the emptiness test comes
// first.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) out += key;
  else append_quoted(out, key);
}

std::string float_text(double d) {
  // NaN and the infinities return early because their names hold neither a point nor an 'e' and
  // would otherwise gain ".0" below. The sign of a NaN is not written.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // A double of 3 prints as "3" and is written "3.0", while 1e+22 already holds an 'e' and stays
  // as it is.
  std::string s(buf, ec == std::errc() ? end : buf);
  // The shortest form of a whole number has no point; TOML would read it as an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The sign is stored apart from an unsigned magnitude, so the text is put together without
// negating anything that could overflow.
std::string integer_text(Integer i) {
  return (i.negative ? "-" : "") + std::to_string(i.magnitude);
}

const char* kind_with_article(Kind kind) {
  switch (kind) {
    case Kind::String: return "a string";
    case Kind::Integer: return "an integer";
    case Kind::Float: return "a float";
    case Kind::Boolean: return "a boolean";
    case Kind::Array: return "an array";
    case Kind::Table: return "a table";
    default: return "a datetime";
  }
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx. Counting the bytes that lack it counts
// characters.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Line starts of a text, to turn byte offsets into lines and character columns.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    size_t continuations = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // Records the running count at each block start, before the byte at `i` is added, so entry n
      // covers exactly the bytes before n * kBlock.
      if (i % kBlock == 0) continuations_before_.push_back(continuations);
      if (text[i] == '\n') starts_.push_back(i + 1);
      if (is_continuation(text[i])) ++continuations;
    }
    // A text that ends on a block boundary needs one more entry, because the offset at its end
    // divides to a block the loop never reached. This also gives an empty text its single entry.
    if (text.size() % kBlock == 0) continuations_before_.push_back(continuations);
    // A byte-order mark is invisible in editors, so columns on line 1 start after it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") bom_ = 3;
  }

  Position at(size_t offset) const {
    offset = std::min(offset, text_.size());
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    size_t line = static_cast<size_t>(it - starts_.begin());
    size_t from = starts_[line - 1];
    // The smaller of the two keeps the subtraction below from wrapping when the offset lies inside
    // the byte-order mark.
    if (line == 1) from = std::min(bom_, offset);
    // Every byte from the line's start but the continuation bytes is a character.
    const size_t characters = offset - from - (continuations_before(offset) - continuations_before(from));
    return Position{static_cast<uint32_t>(line), static_cast<uint32_t>(1 + characters), offset};
  }

  // The line's text without its line ending; empty past the last line.
  std::string_view line_text(uint32_t line) const {
    if (line == 0 || line > starts_.size()) return {};
    size_t from = starts_[line - 1];
    if (line == 1) from = bom_;
    // The next line's start less one leaves out the line feed; a carriage return before it is
    // taken off afterwards.
    size_t to = line < starts_.size() ? starts_[line] - 1 : text_.size();
    std::string_view s = text_.substr(from, to - from);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

 private:
  // The continuation bytes before `offset`: counted from the start of its
  // block, so that a position on a long line costs no scan of the line.
  size_t continuations_before(size_t offset) const {
    size_t n = continuations_before_[offset / kBlock];
    for (size_t i = offset / kBlock * kBlock; i < offset; ++i) n += is_continuation(text_[i]);
    return n;
  }

  static constexpr size_t kBlock = 64;
  std::string_view text_;
  std::vector<size_t> starts_;
  std::vector<size_t> continuations_before_;  // at the start of every block up to the text's end
  size_t bom_ = 0;
};

// ---------------------------------------------------------------------------------------
// Reader

// How a table came to be, which decides what may still add to it. Tables absent from
// the map were written inline and are closed.
enum class Origin { Implicit, Dotted, Defined };
using Origins = std::map<const Table*, Origin>;

// One part of a dotted key: its name with quotes and escapes already resolved, and the offset
// where it was written, so that errors found later can still point at it.
struct KeyPart {
  std::string name;
  size_t offset = 0;
};
using Key = std::vector<KeyPart>;

// Joins the first `count` parts, quoting those that need it. With the parts a, "b c" and d, a
// count of 2 gives a."b c", which names the table reached so far and not the whole key.
std::string key_path(const Key& key, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    append_key(out, key[i].name);
  }
  return out;
}

// Nesting of arrays and inline tables beyond this is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

// Parsing methods return false once a fault is recorded, and callers hand that straight back up to
// run(). Position is the single cursor pos_, which each method leaves just after what it read.
// Tables are tracked by address, which works because a Value holds its table through a shared
// pointer: moving the Value, as a growing array does, leaves the Table where it was.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), lines_(text) {}

  // Reads one expression per line. Headers change `current`, and key lines add to whatever table
  // it points at. Blank lines and comment lines go straight to end_of_line.
  Result<Table> run() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    origins_[&root_] = Origin::Defined;
    Table* current = &root_;
    while (!eof()) {
      skip_ws();
      if (eof()) break;
      char c = peek();
      bool ok = true;
      if (c == '[') ok = parse_header(current);
      else if (c != '#' && c != '\n' && c != '\r') ok = parse_keyval(*current, origins_, 0);
      // A carriage return that has no line feed after it also gets here and is refused as
      // something other than a newline.
      if (ok) ok = end_of_line();
      if (!ok) break;
    }
    if (fault_) return Error(format_error(text_, ParseError{fault_->message, lines_.at(fault_->offset)}));
    return std::move(root_);
  }

 private:
  struct Fault {
    std::string message;
    size_t offset;
  };

  std::string_view text_;
  LineIndex lines_;
  size_t pos_ = 0;
  std::optional<Fault> fault_;
  Table root_;
  Origins origins_;
  std::set<const Array*> table_arrays_;  // arrays made by [[...]] headers

  bool eof() const { return pos_ >= text_.size(); }
  // Reads '\0' past the end, so looking ahead needs no bounds check. A NUL byte in the text looks
  // the same, which is why loops that accept arbitrary bytes also ask eof().
  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  Position position(size_t offset) const { return lines_.at(offset); }

  // The first fault is kept and later ones are dropped. Returning false lets a caller record and
  // leave in one statement.
  bool fail(size_t offset, std::string message) {
    if (!fault_) fault_ = Fault{std::move(message), offset};
    return false;
  }

  // How the text at `offset` reads in a message.
  std::string found(size_t offset) const {
    if (offset >= text_.size()) return "end of file";
    auto c = static_cast<unsigned char>(text_[offset]);
    if (c == '\n' || (c == '\r' && offset + 1 < text_.size() && text_[offset + 1] == '\n')) return "newline";
    if (is_control(c)) return fmt::format("U+{:04X}", static_cast<unsigned>(c));
    // The lead byte gives the expected length, and the loop below cuts it short if the sequence is
    // broken or the text ends.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The character's own bytes only: a broken sequence ends at the first
    // byte that continues nothing, such as a line feed.
    size_t n = 1;
    while (n < len && offset + n < text_.size() && is_continuation(text_[offset + n])) ++n;
    return fmt::format("`{}`", text_.substr(offset, n));
  }

  void skip_ws() {
    while (is_ws(peek())) ++pos_;
  }

  bool skip_newline() {
    if (peek() == '\n') { pos_ += 1; return true; }
    if (peek() == '\r' && peek(1) == '\n') { pos_ += 2; return true; }
    return false;
  }

  // At '#': the comment up to (not including) its line ending.
  bool skip_comment() {
    ++pos_;
    while (!eof() && !at_newline()) {
      auto c = static_cast<unsigned char>(peek());
      if (c != '\t' && is_control(c))
        return fail(pos_, fmt::format("control character {} is not allowed in a comment", found(pos_)));
      ++pos_;
    }
    return true;
  }

  // After an expression: white space, an optional comment, then a line ending or the end.
  bool end_of_line() {
    skip_ws();
    if (peek() == '#' && !skip_comment()) return false;
    if (eof() || skip_newline()) return true;
    return fail(pos_, fmt::format("expected newline, found {}", found(pos_)));
  }

  // White space, comments and line endings, as allowed between array items.
  bool skip_blank() {
    // Each pass takes white space and then a comment or a line ending. A comment leaves its line
    // ending for the next pass, and the loop ends at the first thing that is none of these.
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        if (!skip_comment()) return false;
      } else if (!skip_newline()) {
        return true;
      }
    }
  }

  // ---- keys

  bool parse_simple_key(Key& key) {
    size_t start = pos_;
    char c = peek();
    std::string name;
    if (c == '"' || c == '\'') {
      // Two quotes alone are an empty key and are allowed; only a third quote right after them
      // marks a multi-line string.
      if (peek(1) == c && peek(2) == c) return fail(pos_, "multi-line strings are not allowed as keys");
      if (!(c == '"' ? parse_basic_string(name) : parse_literal_string(name))) return false;
    } else if (is_bare_key_char(c)) {
      while (is_bare_key_char(peek())) ++pos_;
      name.assign(text_.substr(start, pos_ - start));
    } else {
      return fail(pos_, fmt::format("expected a key, found {}", found(pos_)));
    }
    key.push_back(KeyPart{std::move(name), start});
    return true;
  }

  // Reads `a . "b"` as two parts, with white space allowed round each dot. If no dot follows, the
  // cursor goes back to the end of the last part, leaving the white space to the caller.
  bool parse_key(Key& key) {
    if (!parse_simple_key(key)) return false;
    for (;;) {
      size_t save = pos_;
      skip_ws();
      if (peek() != '.') {
        pos_ = save;
        return true;
      }
      ++pos_;
      skip_ws();
      if (!parse_simple_key(key)) return false;
    }
  }

  // ---- tables

  Table& add_table(Table& into, const KeyPart& part, Origins& origins, Origin origin) {
    Position at = position(part.offset);
    auto it = into.emplace(part.name, Entry{at, Value::table({}, at)}).first;
    Table& child = it->second.value.as_table();
    origins[&child] = origin;
    return child;
  }

  // `key = value` into `table`; dotted keys make or extend the tables on their way.
  bool parse_keyval(Table& table, Origins& origins, int depth) {
    Key key;
    if (!parse_key(key)) return false;
    skip_ws();
    if (peek() != '=') return fail(pos_, fmt::format("expected `.` or `=` after a key, found {}", found(pos_)));
    ++pos_;
    skip_ws();
    Value value;
    // The value is read before the tables are searched, so a syntax error in it is reported ahead
    // of a duplicate key. The saved part offsets let those later errors still point at the key.
    if (!parse_value(value, depth)) return false;

    Table* t = &table;
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      auto it = t->find(part.name);
      if (it == t->end()) {
        t = &add_table(*t, part, origins, Origin::Dotted);
        continue;
      }
      Value& v = it->second.value;
      if (v.kind() != Kind::Table)
        return fail(part.offset, fmt::format("key `{}` is already defined as {}", key_path(key, i + 1),
                                             kind_with_article(v.kind())));
      Table* child = &v.as_table();
      auto origin = origins.find(child);
      // Inside an inline table `origins` is that table's own map. In `{ a.b = 1, a.c = 2 }` the
      // second key finds `a` there and extends it, while in `{ a = {}, a.b = 1 }` it is absent,
      // because a table written with braces is never recorded.
      if (origin == origins.end())
        return fail(part.offset, fmt::format("cannot extend inline table `{}`", key_path(key, i + 1)));
      // A table that had its own header can't be reopened by a dotted key from elsewhere.
      if (origin->second == Origin::Defined)
        return fail(part.offset, fmt::format("table `{}` is already defined", key_path(key, i + 1)));
      // An implicit table extended this way counts as dotted from now on. After [a.b.c], the line
      // `b.x = 1` under [a] is accepted, but a later [a.b] is then refused as already defined.
      origin->second = Origin::Dotted;
      t = child;
    }
    const KeyPart& last = key.back();
    if (t->count(last.name)) return fail(last.offset, fmt::format("duplicate key `{}`", key_path({last}, 1)));
    t->emplace(last.name, Entry{position(last.offset), std::move(value)});
    return true;
  }

  // At '[': a [table] or [[array of tables]] header; `current` becomes its table.
  bool parse_header(Table*& current) {
    // The two brackets must touch: `[ [a]]` is taken as a table header whose key starts with a
    // bracket, and fails.
    bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_ws();
    Key key;
    if (!parse_key(key)) return false;
    skip_ws();
    if (peek() != ']' || (array && peek(1) != ']'))
      return fail(pos_, fmt::format("expected `{}` to close the header, found {}", array ? "]]" : "]", found(pos_)));
    pos_ += array ? 2 : 1;

    Table* t = &root_;
    // Walks every part but the last from the root, whatever table was current before. Existing
    // tables may be passed through whether they were implicit, dotted or defined; only the last
    // part is checked for being defined twice.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      auto it = t->find(part.name);
      if (it == t->end()) {
        t = &add_table(*t, part, origins_, Origin::Implicit);
        continue;
      }
      Value& v = it->second.value;
      if (v.kind() == Kind::Table) {
        if (!origins_.count(&v.as_table()))
          return fail(part.offset, fmt::format("cannot extend inline table `{}`", key_path(key, i + 1)));
        t = &v.as_table();
      } else if (v.kind() == Kind::Array && table_arrays_.count(&v.as_array())) {
        // A path through an array of tables means its newest item, so [a.b] after two [[a]]
        // headers adds b to the second. back() always exists, because the call that records the
        // array also gives it its first item.
        t = &v.as_array().back().as_table();
      } else {
        return fail(part.offset, fmt::format("key `{}` is already defined as {}", key_path(key, i + 1),
                                             kind_with_article(v.kind())));
      }
    }

    const KeyPart& last = key.back();
    std::string path = key_path(key, key.size());
    Position at = position(last.offset);
    auto it = t->find(last.name);
    if (!array) {
      if (it == t->end()) {
        current = &add_table(*t, last, origins_, Origin::Defined);
        return true;
      }
      Value& v = it->second.value;
      if (v.kind() != Kind::Table) {
        if (v.kind() == Kind::Array && table_arrays_.count(&v.as_array()))
          return fail(last.offset, fmt::format("key `{}` is already defined as an array of tables", path));
        return fail(last.offset, fmt::format("key `{}` is already defined as {}", path, kind_with_article(v.kind())));
      }
      auto origin = origins_.find(&v.as_table());
      if (origin == origins_.end()) return fail(last.offset, fmt::format("cannot extend inline table `{}`", path));
      // Only a table that was merely a parent may still be defined. [a.b] followed by [a] is
      // accepted; a second [a] is not.
      if (origin->second != Origin::Implicit)
        return fail(last.offset, fmt::format("table `{}` is already defined", path));
      // A table first named as some header's parent is defined here; it now points at
      // this header. Its entries move into a new table, so its origin moves too.
      origins_.erase(origin);
      Value defined = Value::table(std::move(v.as_table()), at);
      it->second = Entry{at, std::move(defined)};
      current = &it->second.value.as_table();
      origins_[current] = Origin::Defined;
      return true;
    }

    if (it == t->end()) {
      it = t->emplace(last.name, Entry{at, Value::array({}, at)}).first;
      // Recording the address tells this array from one written as a value. An array given as `x =
      // [...]` is never recorded, so a later [[x]] can't append to it.
      table_arrays_.insert(&it->second.value.as_array());
    } else {
      Value& v = it->second.value;
      if (v.kind() == Kind::Array && !table_arrays_.count(&v.as_array()))
        return fail(last.offset, fmt::format("cannot append to static array `{}`", path));
      if (v.kind() != Kind::Array)
        return fail(last.offset, fmt::format("key `{}` is already defined as {}", path, kind_with_article(v.kind())));
    }
    Array& items = it->second.value.as_array();
    items.push_back(Value::table({}, at));
    // Each item is a fresh table, so the same keys may appear under every [[...]] header of the
    // array.
    current = &items.back().as_table();
    origins_[current] = Origin::Defined;
    return true;
  }

  // ---- values

  bool parse_value(Value& out, int depth) {
    // The value of a top-level key has depth 0 and each bracket or brace adds one, so a value
    // inside 256 brackets is read and one inside 257 is refused.
    if (depth > kMaxDepth) return fail(pos_, "arrays and inline tables are nested too deeply");
    size_t start = pos_;
    char c = peek();
    switch (c) {
      case '"':
      case '\'': {
        std::string s;
        bool ok;
        if (peek(1) == c && peek(2) == c) ok = parse_multiline_string(s, c);
        else ok = c == '"' ? parse_basic_string(s) : parse_literal_string(s);
        if (!ok) return false;
        out = Value::string(std::move(s), position(start));
        return true;
      }
      case 't':
      case 'f': {
        std::string_view word = c == 't' ? "true" : "false";
        // The character after the word is checked too, so that `truex` is reported whole and not
        // as `true` followed by a stray letter.
        if (text_.substr(pos_, word.size()) != word || is_bare_key_char(peek(word.size()))) return bad_word();
        pos_ += word.size();
        out = Value::boolean(c == 't', position(start));
        return true;
      }
      case '[': return parse_array(out, depth);
      case '{': return parse_inline_table(out, depth);
      default: break;
    }
    if (is_digit(c)) {
      // Dates and times must be recognised before numbers, since both start with digits. Four
      // digits and a dash make a date, two digits and a colon a time; `1979` alone fails both
      // tests and goes on to parse_number.
      bool date = is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-';
      bool time = is_digit(peek(1)) && peek(2) == ':';
      if (date || time) return parse_datetime(out);
    }
    // The letters 'i' and 'n' are let through for inf and nan. Other words that start with them
    // are refused by parse_number.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return parse_number(out);
    if (eof() || at_newline()) return fail(pos_, fmt::format("expected a value, found {}", found(pos_)));
    if (c == '#') return fail(pos_, "expected a value, found a comment");
    if (is_bare_key_char(c)) return bad_word();
    return fail(pos_, fmt::format("expected a value, found {}", found(pos_)));
  }

  // A word where a value should be, such as an unquoted string or a misspelt boolean.
  bool bad_word() {
    size_t end = pos_;
    while (end < text_.size() && (is_bare_key_char(text_[end]) || text_[end] == '.')) ++end;
    return fail(pos_, fmt::format("invalid value `{}`", text_.substr(pos_, end - pos_)));
  }

  bool parse_array(Value& out, int depth) {
    size_t start = pos_++;
    Array items;
    // Blank space, comments and line endings may stand on both sides of an item. After a comma the
    // loop returns to the check for the closing bracket, which is what permits a trailing comma;
    // `[,]` fails because a comma is no value.
    for (;;) {
      if (!skip_blank()) return false;
      if (peek() == ']') break;
      Value item;
      if (!parse_value(item, depth + 1)) return false;
      items.push_back(std::move(item));
      if (!skip_blank()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      return fail(pos_, fmt::format("expected `,` or `]` in an array, found {}", found(pos_)));
    }
    ++pos_;
    out = Value::array(std::move(items), position(start));
    return true;
  }

  bool parse_inline_table(Value& out, int depth) {
    size_t start = pos_++;
    Table table;
    // This map is dropped on return and nothing in it reaches origins_, so the finished table and
    // the tables its dotted keys made are closed to later headers and keys.
    Origins origins;  // dotted keys may extend each other's tables until the closing brace
    skip_ws();
    if (peek() != '}') {
      for (;;) {
        if (!parse_keyval(table, origins, depth + 1)) return false;
        // Only spaces and tabs are skipped between entries, so a line ending there is an error. An
        // array inside the braces may still span lines, because it does its own skipping.
        skip_ws();
        if (peek() == '}') break;
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == '}') return fail(pos_, "trailing comma is not allowed in an inline table");
          continue;
        }
        if (eof() || at_newline()) return fail(pos_, "inline tables must be written on one line");
        return fail(pos_, fmt::format("expected `,` or `}}` in an inline table, found {}", found(pos_)));
      }
    }
    ++pos_;
    out = Value::table(std::move(table), position(start));
    return true;
  }

  // ---- strings

  bool string_char_allowed(size_t at) {
    auto c = static_cast<unsigned char>(text_[at]);
    if (c == '\t' || !is_control(c)) return true;
    return fail(at, fmt::format("control character {} is not allowed in a string", found(at)));
  }

  // At the backslash of an escape; appends the character it stands for.
  bool parse_escape(std::string& out) {
    // `start` stays on the backslash for messages, while the cursor moves to the letter after it.
    // Each accepted case leaves the cursor on the last character of the escape, and the final
    // increment steps past it.
    size_t start = pos_++;
    char c = peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        size_t len = c == 'u' ? 4 : 8;
        uint32_t cp = 0;
        for (size_t i = 1; i <= len; ++i) {
          int d = digit_value(peek(i), 16);
          if (d < 0) return fail(start, fmt::format("invalid unicode escape: `\\{}` takes {} hex digits", c, len));
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        // Surrogates are refused even as a pair: a character beyond U+FFFF must be written with
        // the eight-digit form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return fail(start, fmt::format("invalid unicode escape `{}`: not a Unicode scalar value",
                                         text_.substr(start, len + 2)));
        append_utf8(out, cp);
        pos_ += len;
        break;
      }
      default:
        if (eof() || at_newline()) return fail(start, "invalid escape sequence at the end of a line");
        if (static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f)
          return fail(start, fmt::format("invalid escape sequence `\\{}`", c));
        return fail(start, fmt::format("invalid escape sequence: backslash followed by {}", found(pos_)));
    }
    ++pos_;
    return true;
  }

  bool parse_basic_string(std::string& out) {
    ++pos_;
    for (;;) {
      if (eof() || at_newline())
        return fail(pos_, fmt::format("expected `\"` to close the string, found {}", found(pos_)));
      char c = peek();
      if (c == '"') break;
      // parse_escape consumes an escaped quote whole, so the test above sees just the quotes that
      // end the string.
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      if (!string_char_allowed(pos_)) return false;
      out += c;
      ++pos_;
    }
    ++pos_;
    return true;
  }

  bool parse_literal_string(std::string& out) {
    size_t start = ++pos_;
    for (;;) {
      if (eof() || at_newline())
        return fail(pos_, fmt::format("expected `'` to close the string, found {}", found(pos_)));
      if (peek() == '\'') break;
      if (!string_char_allowed(pos_)) return false;
      ++pos_;
    }
    // Nothing is translated in a literal string, so the bytes between the quotes are taken in one
    // piece.
    out.assign(text_.substr(start, pos_ - start));
    ++pos_;
    return true;
  }

  // At the opening """ or '''.
  bool parse_multiline_string(std::string& out, char quote) {
    pos_ += 3;
    skip_newline();  // a line ending right after the opening quotes is not part of the string
    for (;;) {
      if (eof())
        return fail(pos_, fmt::format("expected `{0}{0}{0}` to close the string, found end of file", quote));
      char c = peek();
      if (c == quote) {
        // Counts the whole run of quotes before deciding. One or two are content, three close the
        // string, and four or five are one or two quotes of content followed by the closing three:
        // a"""" ends the string as a". With six or more, the error points at the sixth.
        size_t run = 0;
        while (peek(run) == quote) ++run;
        if (run < 3) {
          out.append(run, quote);
          pos_ += run;
          continue;
        }
        // Up to two quotes may stand right before the closing three.
        if (run > 5) return fail(pos_ + 5, "too many quotes at the end of a multi-line string");
        out.append(run - 3, quote);
        pos_ += run;
        return true;
      }
      if (skip_newline()) {
        // Both kinds of line ending are stored as a single line feed, so the value doesn't depend
        // on how the file was saved.
        out += '\n';
        continue;
      }
      // Applies between double quotes only; in the ''' form a backslash is an ordinary character.
      if (c == '\\' && quote == '"') {
        // Looks past spaces and tabs without moving the cursor, because if no line ending follows,
        // parse_escape must still start at the backslash.
        size_t ahead = 1;
        while (is_ws(peek(ahead))) ++ahead;
        char after = peek(ahead);
        if (after == '\n' || (after == '\r' && peek(ahead + 1) == '\n')) {
          // A line-ending backslash drops the line ending and the white space after it.
          pos_ += ahead;
          for (;;) {
            if (is_ws(peek())) ++pos_;
            else if (!skip_newline()) break;
          }
          continue;
        }
        if (!parse_escape(out)) return false;
        continue;
      }
      if (!string_char_allowed(pos_)) return false;
      out += c;
      ++pos_;
    }
  }

  // ---- numbers

  // Digits of `radix`, each underscore between two digits.
  static bool digits_ok(std::string_view s, int radix) {
    // An empty run is no number, which is what refuses `0x` and `1.`. With radix 10, `1_000`
    // passes, while `_1`, `1_` and `1__0` each have an underscore without a digit on both sides.
    if (s.empty()) return false;
    bool prev_digit = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!prev_digit || i + 1 == s.size()) return false;
        prev_digit = false;
      } else if (digit_value(s[i], radix) < 0) {
        return false;
      } else {
        prev_digit = true;
      }
    }
    return true;
  }

  static std::optional<uint64_t> accumulate(std::string_view s, int radix) {
    uint64_t v = 0;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    for (char c : s) {
      if (c == '_') continue;
      auto d = static_cast<uint64_t>(digit_value(c, radix));
      // Tests before multiplying, so nothing wraps. In radix 10 with v at 1844674407370955161, a
      // next digit of 5 gives exactly the 64-bit maximum and passes; a 6 lowers the limit to
      // 1844674407370955160 and is refused. The digits must have passed digits_ok, since
      // digit_value's -1 would be taken as a huge number.
      if (v > (max - d) / static_cast<uint64_t>(radix)) return std::nullopt;
      v = v * static_cast<uint64_t>(radix) + d;
    }
    return v;
  }

  // Takes the whole token first and then splits it into sign, integer part, fraction and exponent.
  // Whatever is left over at the end makes the token invalid: `1.2.3` reads 1 and 2, stops at the
  // second point and is refused with its full text.
  bool parse_number(Value& out) {
    size_t start = pos_;
    // Everything that could belong to the number, so that a stray character is named with it.
    while (is_bare_key_char(peek()) || peek() == '.' || peek() == '+' || peek() == ':') ++pos_;
    std::string_view tok = text_.substr(start, pos_ - start);
    Position at = position(start);
    if (tok.empty()) return fail(start, fmt::format("invalid value, found {}", found(start)));

    bool has_sign = tok[0] == '+' || tok[0] == '-';
    bool negative = tok[0] == '-';
    std::string_view body = tok.substr(has_sign ? 1 : 0);

    if (body == "inf" || body == "nan") {
      double d = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      out = Value::floating(negative ? -d : d, at);
      return true;
    }

    // The prefix is matched in lower case only. `0X1F` goes on to the decimal path, reads a 0 and
    // fails on the X.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      int radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      const char* name = radix == 16 ? "hexadecimal" : radix == 8 ? "octal" : "binary";
      if (has_sign) return fail(start, fmt::format("a sign is not allowed on a {} integer: `{}`", name, tok));
      std::string_view digits = body.substr(2);
      if (!digits_ok(digits, radix)) return fail(start, fmt::format("invalid {} integer `{}`", name, tok));
      auto v = accumulate(digits, radix);
      if (!v) return fail(start, fmt::format("integer `{}` is too large", tok));
      out = Value::integer(Integer{false, *v}, at);
      return true;
    }

    // Returns the end of the digits and underscores from `from`, without judging them; digits_ok
    // then decides whether the run is well formed.
    auto digit_run = [&](size_t from) {
      size_t j = from;
      while (j < body.size() && (is_digit(body[j]) || body[j] == '_')) ++j;
      return j;
    };
    size_t int_end = digit_run(0);
    std::string_view int_part = body.substr(0, int_end);
    if (!digits_ok(int_part, 10)) return fail(start, fmt::format("invalid number `{}`", tok));
    // A lone 0 is fine, also before a point as in 0.5, but 007 and 0_1 are refused. Exponents
    // aren't held to this, so 1e06 is read.
    if (int_part.size() > 1 && int_part[0] == '0')
      return fail(start, fmt::format("leading zeros are not allowed in `{}`", tok));

    size_t i = int_end;
    std::string_view frac, exp;
    if (i < body.size() && body[i] == '.') {
      size_t end = digit_run(i + 1);
      frac = body.substr(i + 1, end - i - 1);
      if (!digits_ok(frac, 10)) return fail(start, fmt::format("invalid float `{}`", tok));
      i = end;
    }
    bool has_exp = i < body.size() && (body[i] == 'e' || body[i] == 'E');
    if (has_exp) {
      size_t from = i + 1;
      if (from < body.size() && (body[from] == '+' || body[from] == '-')) ++from;
      size_t end = digit_run(from);
      if (!digits_ok(body.substr(from, end - from), 10)) return fail(start, fmt::format("invalid float `{}`", tok));
      // Keeps the sign of the exponent, which was checked apart from its digits; to_double needs
      // it.
      exp = body.substr(i + 1, end - i - 1);
      i = end;
    }
    if (i != body.size()) return fail(start, fmt::format("invalid number `{}`", tok));

    // A point always brings a non-empty fraction by now, so an empty one means there was no point.
    // 1e3 has an exponent and is therefore a float.
    if (frac.empty() && !has_exp) {
      auto v = accumulate(int_part, 10);
      if (!v) return fail(start, fmt::format("integer `{}` is too large", tok));
      // The magnitude may use all 64 bits for either sign; no narrower limit is applied here.
      out = Value::integer(Integer{negative && *v != 0, *v}, at);  // -0 is plain 0
      return true;
    }
    out = Value::floating(to_double(negative, int_part, frac, exp), at);
    return true;
  }

  // Rebuilds the number without underscores and leaves the sign out until the end, since
  // from_chars accepts no leading plus.
  static double to_double(bool negative, std::string_view int_part, std::string_view frac, std::string_view exp) {
    std::string int_digits, frac_digits;
    for (char c : int_part)
      if (c != '_') int_digits += c;
    for (char c : frac)
      if (c != '_') frac_digits += c;
    std::string s = int_digits;
    if (!frac_digits.empty()) s += "." + frac_digits;
    long e = 0;
    if (!exp.empty()) {
      s += 'e';
      for (char c : exp) {
        if (c == '_') continue;
        s += c;
        // Stops taking digits once the exponent reaches a million, so a very long one can't
        // overflow `e`; its exact size no longer matters for choosing between infinity and zero.
        // The digits in `s` are kept in full.
        if (is_digit(c) && e < 1000000) e = e * 10 + (c - '0');
      }
      if (exp[0] == '-') e = -e;
    }
    double d = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), d).ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: overflow reads as infinity, underflow as zero.
      std::string digits = int_digits + frac_digits;
      auto lead = static_cast<long>(digits.find_first_not_of('0'));
      // The power of ten just above the first non-zero digit, which shows on which side the range
      // was left. For 1e400 it is 1 - 0 + 400 = 401, giving infinity; for 0.001e-400 it is 1 - 3 -
      // 400 = -402, giving zero. A zero is never out of range, so a non-zero digit exists.
      long order = static_cast<long>(int_digits.size()) - lead + e;
      d = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -d : d;
  }

  // ---- date-times

  bool digits_at(size_t at, size_t n, int& value) const {
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = at + i < text_.size() ? text_[at + i] : '\0';
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    return true;
  }

  // The month must already be known to lie in 1 to 12, as it indexes the array. Century years are
  // leap only when divisible by 400: 2000 has a February 29 and 1900 has none.
  static int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
  }

  // hh:mm:ss with optional fraction, at pos_.
  bool parse_time(size_t start) {
    int hour, minute, second;
    if (!digits_at(pos_, 2, hour) || peek(2) != ':' || !digits_at(pos_ + 3, 2, minute) || peek(5) != ':' ||
        !digits_at(pos_ + 6, 2, second))
      return fail(start, "invalid time: expected hh:mm:ss");
    if (hour > 23) return fail(pos_, fmt::format("invalid time: hour {} is out of range", hour));
    if (minute > 59) return fail(pos_ + 3, fmt::format("invalid time: minute {} is out of range", minute));
    if (second > 60) return fail(pos_ + 6, fmt::format("invalid time: second {} is out of range", second));  // 60: leap second
    pos_ += 8;
    if (peek() == '.') {
      if (!is_digit(peek(1))) return fail(pos_, "invalid time: expected digits after `.`");
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    return true;
  }

  bool parse_datetime(Value& out) {
    size_t start = pos_;
    Kind kind;
    // parse_value has already seen either two digits and a colon or four digits and a dash, so the
    // third character is enough to tell them apart.
    if (peek(2) == ':') {
      if (!parse_time(start)) return false;
      kind = Kind::LocalTime;
    } else {
      int year, month, day;
      if (!digits_at(pos_, 4, year) || peek(4) != '-' || !digits_at(pos_ + 5, 2, month) || peek(7) != '-' ||
          !digits_at(pos_ + 8, 2, day))
        return fail(start, "invalid date: expected YYYY-MM-DD");
      if (month < 1 || month > 12) return fail(pos_ + 5, fmt::format("invalid date: month {} is out of range", month));
      if (day < 1 || day > days_in_month(year, month))
        return fail(pos_ + 8, fmt::format("invalid date: day {} is out of range for {:04}-{:02}", day, year, month));
      pos_ += 10;
      char sep = peek();
      int ignored;
      // A space counts as the separator only when two digits and a colon follow, so in `1979-05-27
      // # note` the value is a date and the rest is left for end_of_line.
      bool time = sep == 'T' || sep == 't' || (sep == ' ' && digits_at(pos_ + 1, 2, ignored) && peek(3) == ':');
      if (!time) {
        kind = Kind::LocalDate;
      } else {
        ++pos_;
        if (!parse_time(pos_)) return false;
        kind = Kind::LocalDateTime;
        char z = peek();
        if (z == 'Z' || z == 'z') {
          ++pos_;
          kind = Kind::OffsetDateTime;
        } else if (z == '+' || z == '-') {
          int oh, om;
          if (!digits_at(pos_ + 1, 2, oh) || peek(3) != ':' || !digits_at(pos_ + 4, 2, om))
            return fail(pos_, "invalid offset: expected +hh:mm or -hh:mm");
          if (oh > 23 || om > 59) return fail(pos_, "invalid offset: out of range");
          pos_ += 6;
          kind = Kind::OffsetDateTime;
        }
      }
    }
    // Something glued to the end is refused here with the part that was understood. That includes
    // an offset on a bare time, as in `07:32:00Z`, because offsets are read only after a date.
    if (is_bare_key_char(peek()) || peek() == '.' || peek() == ':' || peek() == '+')
      return fail(start, fmt::format("invalid date-time, found {} after `{}`", found(pos_),
                                     text_.substr(start, pos_ - start)));
    // The text is stored as written, with its separator, fraction and offset, and the writer gives
    // it back unchanged.
    out = Value::datetime(kind, std::string(text_.substr(start, pos_ - start)), position(start));
    return true;
  }
};

// ---------------------------------------------------------------------------------------
// Writer

void append_inline(std::string& out, const Value& v);

// Writes a table between braces on one line. It is reached for tables inside mixed arrays or
// inside other inline values, where a [header] has no place.
void append_inline_table(std::string& out, const Table& t) {
  if (t.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [key, entry] : t) {
    if (!first) out += ", ";
    first = false;
    append_key(out, key);
    out += " = ";
    append_inline(out, entry.value);
  }
  out += " }";
}

// Writes any value in the form that can follow an equals sign, recursing through arrays and
// tables. Nothing here adds a line break, and strings have theirs escaped.
void append_inline(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::String: append_quoted(out, v.as_string()); break;
    case Kind::Integer: out += integer_text(v.as_integer()); break;
    case Kind::Float: out += float_text(v.as_float()); break;
    case Kind::Boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::OffsetDateTime:
    case Kind::LocalDateTime:
    case Kind::LocalDate:
    case Kind::LocalTime: out += v.as_string(); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_inline(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Table: append_inline_table(out, v.as_table()); break;
  }
}

bool is_table_array(const Value& v) {
  // An empty array must count as plain: all_of would accept it, and write_section would then print
  // one header per item, that is none, and lose the key. An array mixing tables with other values
  // also stays inline.
  if (v.kind() != Kind::Array || v.as_array().empty()) return false;
  const Array& items = v.as_array();
  return std::all_of(items.begin(), items.end(), [](const Value& i) { return i.kind() == Kind::Table; });
}

bool is_section(const Value& v) { return v.kind() == Kind::Table || is_table_array(v); }

enum class Header { None, Table, ArrayItem };

// Writes a table's plain entries and then its sections. The order matters: a plain key written
// after a [header] would be read back as part of that section. `path` holds views of the
// document's own keys, so the document must not change while this runs, and each push is matched
// by a pop.
void write_section(std::string& out, const Table& t, std::vector<std::string_view>& path, Header header) {
  bool has_plain = std::any_of(t.begin(), t.end(), [](const auto& e) { return !is_section(e.second.value); });
  // A table holding only sections needs no header, as the longer paths below imply it: a table a
  // with just a table b holding x = 1 is written as [a.b] alone. An empty table would vanish
  // without its header, and an array item's header is what creates the item.
  if (header == Header::ArrayItem || (header == Header::Table && (has_plain || t.empty()))) {
    if (!out.empty()) out += '\n';
    out += header == Header::ArrayItem ? "[[" : "[";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) out += '.';
      append_key(out, path[i]);
    }
    out += header == Header::ArrayItem ? "]]\n" : "]\n";
  }
  for (const auto& [key, entry] : t) {
    if (is_section(entry.value)) continue;
    append_key(out, key);
    out += " = ";
    append_inline(out, entry.value);
    out += '\n';
  }
  for (const auto& [key, entry] : t) {
    if (!is_section(entry.value)) continue;
    path.push_back(key);
    if (entry.value.kind() == Kind::Table) {
      write_section(out, entry.value.as_table(), path, Header::Table);
    } else {
      // Each item is written with all its nested sections before the next one starts, since a
      // nested header is read back into the newest item.
      for (const Value& item : entry.value.as_array()) write_section(out, item.as_table(), path, Header::ArrayItem);
    }
    path.pop_back();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
    default: return "datetime";
  }
}

// parse_keyval and parse_array make a Value this way as a slot for parse_value to overwrite.
Value::Value() : table_(std::make_shared<Table>()) {}

// Like the factories below, sets the kind and fills the one member that belongs to it; the
// matching accessor reads that member back after checking the kind.
Value Value::string(std::string s, Position at) {
  Value v(Kind::String, at);
  v.str_ = std::move(s);
  return v;
}

Value Value::integer(Integer i, Position at) {
  Value v(Kind::Integer, at);
  v.int_ = i;
  return v;
}

Value Value::floating(double d, Position at) {
  Value v(Kind::Float, at);
  v.float_ = d;
  return v;
}

Value Value::boolean(bool b, Position at) {
  Value v(Kind::Boolean, at);
  v.bool_ = b;
  return v;
}

// Shares str_ with strings, so the kind alone tells the two apart. Only the kind is checked here:
// the text has to be a well-formed date or time already, as parse_datetime ensures.
Value Value::datetime(Kind kind, std::string text, Position at) {
  if (!is_datetime_kind(kind)) invariant_failed("toml::Value::datetime: not a date-time kind");
  Value v(kind, at);
  v.str_ = std::move(text);
  return v;
}

Value Value::array(Array items, Position at) {
  Value v(Kind::Array, at);
  v.array_ = std::make_shared<Array>(std::move(items));
  return v;
}

Value Value::table(Table entries, Position at) {
  Value v(Kind::Table, at);
  v.table_ = std::make_shared<Table>(std::move(entries));
  return v;
}

const std::string& Value::as_string() const {
  // Date-times are accepted as well, giving their source text, so a caller that needs a real
  // string must look at the kind first.
  if (kind_ != Kind::String && !is_datetime_kind(kind_)) invariant_failed("toml::Value::as_string: not a string");
  return str_;
}

Integer Value::as_integer() const {
  if (kind_ != Kind::Integer) invariant_failed("toml::Value::as_integer: not an integer");
  return int_;
}

double Value::as_float() const {
  if (kind_ != Kind::Float) invariant_failed("toml::Value::as_float: not a float");
  return float_;
}

bool Value::as_bool() const {
  if (kind_ != Kind::Boolean) invariant_failed("toml::Value::as_bool: not a boolean");
  return bool_;
}

const Array& Value::as_array() const {
  if (kind_ != Kind::Array) invariant_failed("toml::Value::as_array: not an array");
  return *array_;
}

// Copies of a Value share their array or table; the first change through a copy
// detaches it, so that a copy never alters the value it was taken from.
Array& Value::as_array() {
  if (kind_ != Kind::Array) invariant_failed("toml::Value::as_array: not an array");
  // The copy goes one level deep: nested arrays and tables stay shared until they are changed
  // through this copy in turn. A reference taken earlier still belongs to the old array.
  if (array_.use_count() > 1) array_ = std::make_shared<Array>(*array_);
  return *array_;
}

const Table& Value::as_table() const {
  if (kind_ != Kind::Table) invariant_failed("toml::Value::as_table: not a table");
  return *table_;
}

Table& Value::as_table() {
  if (kind_ != Kind::Table) invariant_failed("toml::Value::as_table: not a table");
  // Detaching gives the table a new address. Parser files its records by address, so it must not
  // keep copies of a Value it is still extending.
  if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
  return *table_;
}

// Gives the text as the writer would put it after an equals sign, so strings come back quoted and
// escaped. Arrays and tables give an empty string.
std::string Value::scalar_text() const {
  if (kind_ == Kind::Array || kind_ == Kind::Table) return {};
  std::string out;
  append_inline(out, *this);
  return out;
}

// ---------------------------------------------------------------------------------------

Result<Table> parse(std::string_view text) { return Parser(text).run(); }

std::string format_error(std::string_view text, const ParseError& fault) {
  LineIndex lines(text);
  Position at = fault.at;
  // A line of 0 means that only the offset is known, and the line and column are worked out from
  // it.
  if (at.line == 0) at = lines.at(at.offset);
  std::string number = std::to_string(at.line);
  std::string gutter(number.size(), ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", at.line, at.column);
  out += gutter + " |\n";
  out += number + " | ";
  out += lines.line_text(at.line);
  out += '\n';
  // Columns start at 1, so the caret gets one space fewer than the column. For `a = @` the fault
  // is at column 5 and four spaces put the caret under the @. Padding is by character and not by
  // byte, which keeps it in place after accented letters.
  out += gutter + " | " + std::string(at.column > 0 ? at.column - 1 : 0, ' ') + "^\n";
  out += fault.message;
  return out;
}

std::string write(const Table& document) {
  std::string out;
  std::vector<std::string_view> path;
  // The root has no name and so no header; its plain entries come first, ahead of every section.
  write_section(out, document, path, Header::None);
  return out;
}

}  // namespace kavro::toml
