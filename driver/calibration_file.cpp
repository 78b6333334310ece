/*
 * Turns command-line settings and a TOML file into a checked calibration, and writes calibrations
 * back out as TOML or JSON. Resolving picks the built-in calibration of a wage rule, lays the
 * file's keys and then each override on it, and validates the result once at the end. The shared
 * state is a CalibrationBuild: the values, plus the origin of each key that was set, which error
 * messages and the wage note read to say where a value came from. Parsing, writing and checking
 * walk one key table, whose member pointers and kinds say how a key is stored. Input that cannot
 * be used leaves as a CalibrationError.
 */
#include "driver/calibration_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "model/output/format.hpp"
#include "model/setup/setup.hpp"
#include "model/state/params.hpp"

namespace lsm {

std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + '"';
}

namespace {

using Key = CalibrationKey;
using Kind = KeyKind;

// The least final bracket width of the golden-section search, in machine
// epsilons times the top of the capital grid.
constexpr double golden_tol_ulps = 64.0;

// The seed words the generator tells apart (Uniform::most_seed).
constexpr const char* seed_words =
    "the first word must be a whole number from 0 to 2147483561 and the second from 0 to "
    "2147483397 (a larger word would repeat the path of a smaller one)";

// The fields of the run log's steady-state entries and of kgrid.txt.
constexpr int printed_width = 12;
constexpr int printed_decimals = 6;

// Null for a name the table lacks; apply_table turns that into the unknown-key message.
const Key* find_key(std::string_view name) { return find_calibration_key(name); }

// The index of a word key's value in its words.
int word_index(const Calibration& cal, const Key& k) {
  // The number returned indexes the key's words, so the order of the words in the table must match
  // the values of the enum. The last return serves whichever word key is not named above it: a new
  // word key needs its own branch here and in set_word.
  if (std::string_view(k.name) == "wage") return static_cast<int>(cal.wage);
  if (std::string_view(k.name) == "precision") return static_cast<int>(cal.precision);
  if (std::string_view(k.name) == "matching_bound") return static_cast<int>(cal.matching_bound);
  return cal.method == Method::automatic ? 0 : 1;
}

// How many words a word key has.
int word_count(const Key& k) {
  // The words fill a fixed-size array from the front, and a null ends them unless the array is
  // full. The size test therefore has to come before the element is read.
  int n = 0;
  while (n < static_cast<int>(k.words.size()) && k.words[n] != nullptr) ++n;
  return n;
}

// A word key's words, quoted, separated by commas and the last by `last`.
std::string word_list(const Key& k, std::string_view last) {
  // With " or " as the last separator three words read "a", "b" or "c", and two read "a" or "b".
  // The words go between the quotes unescaped, and calibration_keys_json puts this text into JSON,
  // so a word in the table must hold no quote or backslash.
  std::string text;
  const int count = word_count(k);
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? std::string(last) : std::string(", ");
    text += std::string("\"") + k.words[i] + "\"";
  }
  return text;
}

// The inverse of word_index. The index is cast to the enum unchecked, so it must come from a
// search of the key's words, as in set_key.
void set_word(Calibration& cal, const Key& k, int index) {
  const std::string_view name(k.name);
  if (name == "wage") {
    cal.wage = static_cast<Variant>(index);
  } else if (name == "precision") {
    cal.precision = static_cast<Precision>(index);
  } else if (name == "matching_bound") {
    cal.matching_bound = static_cast<MatchingBound>(index);
  } else {
    cal.method = index == 0 ? Method::automatic : Method::plain;
  }
}

// Folds ASCII letters alone, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Levenshtein distance with one row of the table kept: before pass i, row[j] holds the cost of
// turning the first i-1 characters of a into the first j of b. Inserting, deleting and replacing a
// character cost 1 each. For "nz" against "nk" the row goes 0 1 2, then 1 0 1, then 2 1 1, and the
// answer is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, since it is the diagonal entry for the
      // next column.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string nearest_key(std::string_view name) {
  std::vector<std::string> names;
  for (const Key& k : calibration_keys()) names.emplace_back(k.name);
  return nearest_name(name, names);
}

std::string where(const KeyOrigin& o) {
  if (o.line > 0) return o.source + ":" + std::to_string(o.line) + ": ";
  return o.source + ": ";
}

// Does not return, so callers go on after it as if the tested condition held: set_key uses its
// pointers after a null test that ends here.
[[noreturn]] void fail(const KeyOrigin& o, std::string_view key, const std::string& what) {
  throw CalibrationError(where(o) + "key '" + std::string(key) + "': " + what);
}

// The fewest digits that read back as the same double, so 0.1 stays 0.1. A whole number gets ".0",
// as in 3.0, to keep it a floating-point number in TOML. The n in the searched set catches nan and
// inf, which must not get that ending.
std::string shortest(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Seventeen significant digits identify a double exactly, at the price of a longer text: 0.1 comes
// out as 0.10000000000000001. Whole numbers get ".0" as in shortest.
std::string digits17(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  std::string s(buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

const char* wage_name(Variant w) { return w == Variant::rigid ? "rigid" : "bargained"; }

// Leaves w untouched when it returns false. The match is exact, so "Rigid" is refused.
bool parse_wage(std::string_view s, Variant& w) {
  if (s == "rigid") {
    w = Variant::rigid;
  } else if (s == "bargained") {
    w = Variant::bargained;
  } else {
    return false;
  }
  return true;
}

// A key's finite number (a whole number is taken as one).
double real_number(const Key& k, const toml::node& v, const KeyOrigin& o) {
  double x;
  if (const auto* f = v.as_floating_point()) {
    x = f->get();
  } else if (const auto* i = v.as_integer()) {
    x = static_cast<double>(i->get());
  } else {
    fail(o, k.name, "must be a number");
  }
  // TOML has literals for inf and nan, so a number that parsed may still not be finite. They are
  // stopped here, before a comparison with a limit could let one through.
  if (!std::isfinite(x)) fail(o, k.name, "must be a finite number, not " + shortest(x));
  return x;
}

// One key's value from its TOML node into b.
void set_key(CalibrationBuild& b, const Key& k, const toml::node& v, const KeyOrigin& o) {
  // Stores through the member pointer or the branch of the key's kind. A value of the wrong type
  // or range throws before the origin is recorded, so an origin stands for a value that was
  // accepted.
  Calibration& cal = b.cal;
  switch (k.kind) {
    case Kind::real:
      cal.*k.real = real_number(k, v, o);
      break;
    case Kind::integer: {
      const auto* i = v.as_integer();
      if (i == nullptr) fail(o, k.name, "must be a whole number");
      // TOML integers have 64 bits. The range is tested before the cast to int, so 3000000000 is
      // refused instead of being narrowed to another number.
      const std::int64_t x = i->get();
      if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
        fail(o, k.name, std::to_string(x) + " is out of range");
      }
      cal.*k.integer = static_cast<int>(x);
      break;
    }
    case Kind::word: {
      const auto* s = v.as_string();
      const int count = word_count(k);
      // A value that is not a string matches no word, so the search runs to count and ends in the
      // same message as an unknown word. The null test has to come before s->get().
      int index = 0;
      while (index < count && (s == nullptr || s->get() != k.words[index])) ++index;
      if (index == count) fail(o, k.name, "must be " + word_list(k, " or "));
      set_word(cal, k, index);
      break;
    }
    case Kind::elasticity:
      cal.match_elasticity = real_number(k, v, o);
      break;
    case Kind::seed: {
      const auto* a = v.as_array();
      if (a == nullptr || a->size() != 2) fail(o, k.name, "must be two words, as [3, 0]");
      for (std::size_t j = 0; j < 2; ++j) {
        const auto* w = (*a)[j].as_integer();
        if (w == nullptr || w->get() < 0 || w->get() > Uniform::most_seed[j]) {
          fail(o, k.name, seed_words);
        }
        // The cast loses nothing: the word has passed the test against 0 and the generator's
        // limit, which is below 2^32.
        cal.seed[j] = static_cast<std::uint32_t>(w->get());
      }
      break;
    }
  }
  // A later setting of the same key replaces the earlier origin, so a message from validate names
  // the setting whose value is in force.
  b.origin[k.name] = o;
}

// The keys of t over b; source names the file (with lines) or the override.
void apply_table(CalibrationBuild& b, const toml::table& t, const std::string& source,
                 bool with_lines) {
  // Keys are applied as they are met, and the first bad one throws. The keys before it stay in b,
  // so a build whose table was refused holds a mixture and should be dropped.
  for (auto&& [name, value] : t) {
    const KeyOrigin o{source, with_lines ? static_cast<long>(name.source().begin.line) : 0};
    const Key* k = find_key(name.str());
    if (k == nullptr) {
      fail(o, name.str(), "unknown key (did you mean '" + nearest_key(name.str()) + "'?)");
    }
    set_key(b, *k, value, o);
  }
}

// The most a calibration file may hold: a template with every key and its
// comments takes a few kilobytes.
constexpr std::size_t most_file_bytes = std::size_t{1} << 20;

// For faults of the file as a whole, where there is no key or line to name.
[[noreturn]] void file_fault(const std::string& path, const std::string& what) {
  throw CalibrationError(path + ": " + what);
}

// What a file that is neither a regular file nor a pipe is, for messages.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Asked twice in read_calibration_text, of the path and then of the opened descriptor, so both
// tests accept the same kinds.
bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

// The text of a calibration file, read once to its end: a regular file or a
// pipe. Opening a FIFO waits for its writer, as any reader of one does.
std::string read_calibration_text(const std::string& path) {
  struct stat st {};
  // The kind is tested before opening, because merely opening a device can have effects or block.
  if (::stat(path.c_str(), &st) != 0) {
    file_fault(path, std::string("cannot open: ") + std::strerror(errno));
  }
  if (!readable_kind(st.st_mode)) {
    file_fault(path, std::string(file_kind(st.st_mode)) +
                         ", not a calibration file (a regular file or a pipe)");
  }
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) file_fault(path, std::string("cannot open: ") + std::strerror(errno));
  std::string text;
  std::string fault;
  // The path may name another file by the time it is opened, so the kind is asked again, this time
  // of the descriptor that will be read. From here to the close a fault is kept as text and not
  // thrown, so that the descriptor is closed on each path.
  if (::fstat(fd, &st) != 0 || !readable_kind(st.st_mode)) {
    fault = "not a calibration file (a regular file or a pipe)";
  }
  char buf[65536];
  while (fault.empty()) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before it has any data; that is no fault, and the read is
    // tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fault = std::string("cannot read: ") + std::strerror(errno);
    } else if (got == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(got) > most_file_bytes) {
      // Tested before the append, so text holds at most 1048576 bytes even from a pipe that does
      // not end. A file of exactly that size is accepted.
      fault = "more than " + std::to_string(most_file_bytes) + " bytes: not a calibration file";
    } else {
      text.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!fault.empty()) file_fault(path, fault);
  return text;
}

// The keys of a calibration file, read once.
toml::table parse_file(const std::string& path) {
  // The whole text is in memory before parsing starts, so a pipe is read once and a read error is
  // told apart from a syntax error.
  const std::string text = read_calibration_text(path);
  try {
    return toml::parse(std::string_view(text), std::string_view(path));
  } catch (const toml::parse_error& e) {
    // The parser's own position, put in the FILE:LINE form of the other messages. The line is left
    // out when the parser gives none.
    const long line = static_cast<long>(e.source().begin.line);
    std::string msg = path;
    if (line > 0) msg += ":" + std::to_string(line);
    msg += ": ";
    msg += e.description();
    throw CalibrationError(msg);
  }
}

// A setting as a message shows it: control characters written as escapes,
// so that the message stays on one line.
std::string shown(std::string_view setting) {
  // Unlike quoted_string this adds no quotes and leaves backslashes alone: the result is for
  // people to read, not for a parser. An escape character shows as \x1b.
  std::string out;
  for (const char ch : setting) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out;
}

// A value that is a bare word: taken as a string where it is not TOML.
bool bare_word(std::string_view value) {
  // None of these characters needs an escape inside a quoted TOML string, which is what lets
  // parse_override put quotes around the word unchanged.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-' || ch == '+' || ch == '.';
  });
}

// KEY=VALUE as a one-line TOML table; a bare word is taken as a string.
// One key per --set: a control character (a line break above all, which
// would start another key) is refused.
toml::table parse_override(std::string_view setting) {
  const auto control = std::find_if(setting.begin(), setting.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
  if (control != setting.end()) {
    throw CalibrationError("--set " + shown(setting) +
                           ": a control character is not allowed (one KEY=VALUE per --set)");
  }
  // The split is at the first '=', so a value may hold further ones.
  const std::size_t eq = setting.find('=');
  if (eq == std::string_view::npos) {
    throw CalibrationError("--set " + std::string(setting) + ": expected KEY=VALUE");
  }
  std::string key(setting.substr(0, eq));
  std::string value(setting.substr(eq + 1));
  const auto trim = [](std::string& s) {
    // For a string of blanks the first search gives npos and the whole string is erased; the
    // second search then gives npos too, and npos + 1 wraps to 0, which is a valid erase on the
    // empty string. The result is empty and is refused below.
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
  };
  trim(key);
  trim(value);
  if (key.empty() || value.empty()) {
    throw CalibrationError("--set " + std::string(setting) + ": expected KEY=VALUE");
  }
  // The value is tried as TOML first, so nk=50 gives an integer and a quoted string or an array
  // works as in a file. For wage=bargained this parse fails, the value is a bare word, and the
  // second parse reads wage = "bargained". A value such as 0,5 is no bare word, and the parser's
  // first message is reported.
  try {
    return toml::parse(std::string_view(key + " = " + value), std::string_view("--set"));
  } catch (const toml::parse_error& e) {
    if (!bare_word(value)) {
      throw CalibrationError("--set " + std::string(setting) + ": " + std::string(e.description()));
    }
  }
  try {
    // The quoted value cannot be at fault now, so an error here concerns the key, for example one
    // with a blank inside. A malformed number such as 1.2.3 does pass as a string, and set_key
    // then refuses it with a message naming the key.
    return toml::parse(std::string_view(key + " = \"" + value + "\""), std::string_view("--set"));
  } catch (const toml::parse_error& e) {
    throw CalibrationError("--set " + std::string(setting) + ": " + std::string(e.description()));
  }
}

// False, with wage left as it was, when the table has no such key. A key that is present but not
// one of the two words throws, so a mistyped wage does not fall back to the default.
bool wage_in(const toml::table& t, Variant& wage, const KeyOrigin& o) {
  const toml::node* v = t.get("wage");
  if (v == nullptr) return false;
  const auto* s = v->as_string();
  if (s == nullptr || !parse_wage(s->get(), wage))
    fail(o, "wage", "must be \"rigid\" or \"bargained\"");
  return true;
}

KeyOrigin origin_of(const CalibrationBuild& b, const char* key) {
  const auto it = b.origin.find(key);
  if (it != b.origin.end()) return it->second;
  return {"built-in calibration", 0};
}

// A key's value as files hold it: the shortest digits that give back the
// number in a template to edit, otherwise 17 significant digits.
std::string value_text(const Calibration& cal, const Key& k, bool annotated) {
  // The text is for TOML files, and wage_note also uses it to compare values. The elasticity is
  // written as the value in effect, even when the calibration leaves it unset.
  std::ostringstream out;
  switch (k.kind) {
    case Kind::real:
      out << (annotated ? shortest(cal.*k.real) : digits17(cal.*k.real));
      break;
    case Kind::integer:
      out << cal.*k.integer;
      break;
    case Kind::word:
      out << '"' << k.words[word_index(cal, k)] << '"';
      break;
    case Kind::seed:
      out << '[' << cal.seed[0] << ", " << cal.seed[1] << ']';
      break;
    case Kind::elasticity: {
      const double e = match_elasticity_of(cal);
      out << (annotated ? shortest(e) : digits17(e));
      break;
    }
  }
  return out.str();
}

// Where a setting came from: "FILE:LINE", "--set KEY=VALUE".
std::string place(const KeyOrigin& o) {
  return o.line > 0 ? o.source + ":" + std::to_string(o.line) : o.source;
}

// One part stands alone, two read "a and b", three read "a, b and c".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// The note of a calibration whose wage rule, or a key whose built-in value
// differs between the two rules (the unemployment grid), was set to the
// other rule's value over the base: which settings did so, and, when the
// wage rule itself moved, which such keys kept the base's value.
std::string wage_note(const CalibrationBuild& b, Variant base, const std::string& base_source) {
  // base is the rule whose built-in calibration was the starting point, not the rule that results.
  // For --set wage=bargained over the default, base is rigid, the wage counts as moved, and keys
  // that differ between the rules and were not set are listed as kept.
  const Variant other = base == Variant::rigid ? Variant::bargained : Variant::rigid;
  const Calibration own = builtin_calibration(base);
  const Calibration theirs = builtin_calibration(other);
  std::vector<std::string> moved;
  std::vector<std::string> kept;
  for (const Key& k : calibration_keys()) {
    // Values are compared as their shortest text, which differs when the numbers differ, so one
    // comparison serves the number, word and seed kinds alike. Keys equal under both rules say
    // nothing about a mix and are skipped.
    const std::string mine = value_text(own, k, true);
    const std::string others = value_text(theirs, k, true);
    if (mine == others) continue;
    const std::string now = value_text(b.cal, k, true);
    const auto it = b.origin.find(k.name);
    if (it == b.origin.end()) {
      // A key that was set lands in moved when it has the other rule's value. A value belonging to
      // neither rule is the user's own and goes in neither list.
      kept.push_back(std::string(k.name) + " = " + now);
    } else if (std::string_view(k.name) == "wage" ? now != mine : now == others) {
      moved.push_back(place(it->second) + " sets " + k.name + " = " + now);
    }
  }
  if (moved.empty()) return "";
  std::string note = "over the built-in " + std::string(wage_name(base)) + " calibration (" +
                     base_source + "), " + joined(moved) + ", the " + wage_name(other) +
                     " calibration's, used as written";
  // The kept keys are of interest when the wage rule itself changed; with the base's rule still in
  // force, its values are the expected ones.
  if (b.cal.wage != base && !kept.empty()) {
    note += "; " + joined(kept) + " kept from the " + wage_name(base) + " calibration (--wage " +
            wage_name(b.cal.wage) + " takes the " + wage_name(b.cal.wage) + " one)";
  }
  return note;
}

// JSON text: numbers as the shortest digits that give back the double.
std::string json_number(double x) {
  // JSON has no notation for nan or infinity. A limit that is open on one side is held as nan and
  // so comes out as null.
  if (!std::isfinite(x)) return "null";
  return shortest(x);
}

// A key's value as JSON.
std::string json_value(const Calibration& cal, const Key& k) {
  switch (k.kind) {
    case Kind::real:
      return json_number(cal.*k.real);
    case Kind::integer:
      return std::to_string(cal.*k.integer);
    case Kind::word:
      return quoted_string(k.words[word_index(cal, k)]);
    case Kind::seed:
      return "[" + std::to_string(cal.seed[0]) + ", " + std::to_string(cal.seed[1]) + "]";
    case Kind::elasticity:
      return json_number(match_elasticity_of(cal));
  }
  return "null";
}

const char* kind_name(Kind k) {
  // These names are part of the JSON output, so changing one changes what its readers see. The
  // empty return is reached by a value outside the enum.
  switch (k) {
    case Kind::real:
      return "real";
    case Kind::integer:
      return "integer";
    case Kind::word:
      return "word";
    case Kind::seed:
      return "seed";
    case Kind::elasticity:
      return "elasticity";
  }
  return "";
}

const char* role_name(KeyRole r) {
  switch (r) {
    case KeyRole::structural:
      return "structural";
    case KeyRole::wage:
      return "wage";
    case KeyRole::grid:
      return "grid";
    case KeyRole::control:
      return "control";
    case KeyRole::simulation:
      return "simulation";
  }
  return "";
}

// "name": value pairs, one a line, indented.
class JsonObject {
 public:
  // The margin is the indent of the closing brace, and members stand two blanks further in. A
  // nested object therefore takes the margin at which its own name stands: "  " for a member of
  // the top object, whose margin is empty.
  explicit JsonObject(std::string margin) : indent(std::move(margin)) {}
  // The value goes in as given and must already be JSON: text passes through quoted_string first.
  // Names are not checked for repeats.
  void add(std::string_view name, const std::string& value) {
    text += text.empty() ? "{\n" : ",\n";
    text += indent + "  " + quoted_string(name) + ": " + value;
  }
  std::string str() const { return text.empty() ? "{}" : text + "\n" + indent + "}"; }

 private:
  std::string indent;
  std::string text;
};

std::string json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string calibration_keys_json() {
  // Both built-in calibrations are built once, and each key then shows its value under either
  // rule.
  const Calibration rules[2] = {builtin_calibration(Variant::rigid),
                                builtin_calibration(Variant::bargained)};
  std::string keys_text = "[";
  bool first = true;
  for (const Key& k : calibration_keys()) {
    JsonObject o("    ");
    o.add("name", quoted_string(k.name));
    o.add("kind", quoted_string(kind_name(k.kind)));
    o.add("role", quoted_string(role_name(k.role)));
    JsonObject defaults("      ");
    // An elasticity that the built-in calibration leaves unset is given as null and not as its
    // present value, because it moves with eta; default_follows tells the reader so.
    for (const Calibration& cal : rules) {
      defaults.add(wage_name(cal.wage), k.kind == Kind::elasticity && !cal.match_elasticity
                                            ? "null"
                                            : json_value(cal, k));
    }
    o.add("default", defaults.str());
    if (k.kind == Kind::elasticity) o.add("default_follows", quoted_string("eta"));
    if (k.kind == Kind::word) {
      o.add("words", "[" + word_list(k, ", ") + "]");
    }
    if (k.kind == Kind::seed) {
      o.add("most", "[" + std::to_string(Uniform::most_seed[0]) + ", " +
                        std::to_string(Uniform::most_seed[1]) + "]");
    }
    // A null allowed text means the limits exist and validate words the message from them; an
    // empty one marks a key without limits of its own, which gets no limit entry.
    const KeyLimit& l = k.limit;
    if (l.allowed == nullptr || *l.allowed != '\0') {
      JsonObject limit("      ");
      limit.add("least", json_number(l.least));
      limit.add("least_included", json_bool(l.least_included));
      limit.add("most", json_number(l.most));
      limit.add("most_included", json_bool(l.most_included));
      o.add("limit", limit.str());
    }
    o.add("single", json_bool(k.single));
    o.add("unit", quoted_string(k.unit));
    o.add("meaning", quoted_string(k.meaning));
    o.add("label", quoted_string(k.label));
    keys_text += (first ? "\n    " : ",\n    ") + o.str();
    first = false;
  }
  keys_text += "\n  ]";
  JsonObject top("");
  top.add("format", "1");
  top.add("keys", keys_text);
  JsonObject sizes("  ");
  sizes.add("nk", std::to_string(max_nk));
  sizes.add("nu", std::to_string(max_nu));
  sizes.add("nz", std::to_string(max_nz));
  top.add("most_sizes", sizes.str());
  return top.str() + "\n";
}

std::string resolved_json(const ResolvedCalibration& r) {
  // Expects a calibration that has passed validate, as resolve_calibration returns: the constants
  // and the steady state are computed here without further checks.
  const Calibration& cal = r.build.cal;
  JsonObject values("  ");
  for (const Key& k : calibration_keys()) values.add(k.name, json_value(cal, k));
  const Constants c = derive_constants(cal);
  JsonObject constants("  ");
  const auto num = [&](const char* name, double x) { constants.add(name, json_number(x)); };
  num("beta", c.beta);
  num("delta", c.delta);
  num("gross_return", c.gross_return);
  num("alpha", c.alpha);
  num("labor_share", c.labor_share);
  num("rent_exp", c.rent_exp);
  num("srate", c.srate);
  num("survival", c.survival);
  num("amatch", c.amatch);
  num("eta", c.eta);
  num("one_minus_eta", c.one_minus_eta);
  num("eta_exp", c.eta_exp);
  num("find_exp", c.find_exp);
  num("fill_exp", c.fill_exp);
  num("inv_fill_exp", c.inv_fill_exp);
  num("barg_find_weight", c.barg_find_weight);
  num("barg_fill_weight", c.barg_fill_weight);
  num("brate", c.brate);
  num("rhoz", c.rhoz);
  num("sigmae", c.sigmae);
  num("tauchen_width", c.tauchen_width);
  // Integers are added directly, since num would print 3 as 3.0.
  constants.add("z_middle", std::to_string(c.z_middle));
  num("kgrid_halfwidth", c.kgrid_halfwidth);
  num("urategrid_halfwidth", c.urategrid_halfwidth);
  num("tol_Q", c.tol_Q);
  num("tol_teta", c.tol_teta);
  num("tol_V", c.tol_V);
  num("golden_tol", c.golden_tol);
  constants.add("max_outer", std::to_string(c.max_outer));
  constants.add("max_teta", std::to_string(c.max_teta));
  constants.add("max_V", std::to_string(c.max_V));
  constants.add("periods", std::to_string(c.periods));
  constants.add("first_written", std::to_string(c.first_written));
  const SteadyState ss = steadystate(c);
  JsonObject steady("  ");
  const auto st = [&](const char* name, double x) { steady.add(name, json_number(x)); };
  st("lambdafss", ss.lambdafss);
  st("lambdawss", ss.lambdawss);
  st("uratess", ss.uratess);
  st("iratess", ss.iratess);
  st("kss", ss.kss);
  st("yss", ss.yss);
  st("bval", ss.bval);
  st("kappa", ss.kappa);
  st("wss", ss.wss);
  st("dss", ss.dss);
  // The unconditional standard deviation of log productivity, as the
  // productivity grid computes it.
  st("stdz", c.sigmae / std::sqrt(1.0 - c.rhoz * c.rhoz));
  JsonObject top("");
  top.add("format", "1");
  top.add("calibration", values.str());
  // The same text that solve writes to calibration.toml, carried as one JSON string.
  top.add("text", quoted_string(calibration_toml(cal, false)));
  top.add("note", quoted_string(r.note));
  top.add("constants", constants.str());
  top.add("steady_state", steady.str());
  return top.str() + "\n";
}

namespace {
// Declared ahead of its definition because resolved_points_json calls it. Both unnamed namespace
// blocks are the same namespace, so this is the function defined further down.
ResolvedCalibration resolve_parsed(const CalibrationSources& sources, const toml::table& file);
}  // namespace

std::string resolved_points_json(const CalibrationSources& sources,
                                 const std::string& points_path) {
  // The points are read and checked as a whole before any is resolved, so a malformed points file
  // throws and yields no partial output. What an individual setting says is not looked at until
  // its point is resolved.
  const toml::table file = parse_file(points_path);
  std::vector<std::vector<std::string>> points;
  for (auto&& [name, value] : file) {
    const KeyOrigin o{points_path, static_cast<long>(name.source().begin.line)};
    const auto* list = value.as_array();
    if (name.str() != "point" || list == nullptr || !list->is_array_of_tables()) {
      throw CalibrationError(where(o) + "expected [[point]] tables only, not '" +
                             std::string(name.str()) + "'");
    }
    for (const toml::node& t : *list) {
      // A point without a set key keeps this list empty and resolves to the calibration underneath
      // it.
      std::vector<std::string> sets;
      for (auto&& [key, v] : *t.as_table()) {
        const KeyOrigin ko{points_path, static_cast<long>(key.source().begin.line)};
        const auto* arr = v.as_array();
        if (key.str() != "set" || arr == nullptr) {
          throw CalibrationError(where(ko) + "a point holds set = [\"KEY=VALUE\", ...] only");
        }
        for (const toml::node& one : *arr) {
          const auto* text = one.as_string();
          if (text == nullptr) throw CalibrationError(where(ko) + "set: strings KEY=VALUE only");
          sets.push_back(text->get());
        }
      }
      points.push_back(std::move(sets));
    }
  }
  // The calibration file is read once (it may be a pipe), before the points.
  const toml::table base = sources.file.empty() ? toml::table{} : parse_file(sources.file);
  std::string out = "{\n  \"format\": 1,\n  \"points\": [";
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Each point starts from a fresh copy of the sources, so points do not affect one another. Its
    // settings go after those of the command line and win where both set the same key.
    CalibrationSources one = sources;
    one.sets.insert(one.sets.end(), points[i].begin(), points[i].end());
    JsonObject o("    ");
    try {
      const ResolvedCalibration r = resolve_parsed(one, base);
      o.add("text", quoted_string(calibration_toml(r.build.cal, false)));
      o.add("note", quoted_string(r.note));
    } catch (const CalibrationError& e) {
      // A refused point is recorded in its place and the rest go on, so entry i of the output
      // belongs to point i of the file. A --set of the command line that cannot be parsed shows up
      // as a refusal in each point.
      o.add("refused", quoted_string(e.what()));
    }
    out += (i == 0 ? "\n    " : ",\n    ") + o.str();
  }
  out += points.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

const char* method_name(Method m) { return m == Method::plain ? "plain" : "auto"; }

const char* matching_bound_name(MatchingBound b) {
  // Reads the table that also names the words in files, so the two cannot drift apart. The key
  // must exist in the table, since the pointer is used untested; an index past the array throws
  // from at().
  return find_calibration_key("matching_bound")->words.at(static_cast<std::size_t>(b));
}

// Neither this nor apply_override validates. Call validate after the last of them, because some
// rules join several keys that may be out of step in between.
void apply_file(CalibrationBuild& b, const std::string& path) {
  apply_table(b, parse_file(path), path, true);
}

void apply_override(CalibrationBuild& b, std::string_view setting) {
  apply_table(b, parse_override(setting), "--set " + std::string(setting), false);
}

namespace {

// resolve_calibration with the file's keys parsed already (file: its keys,
// when sources names one).
ResolvedCalibration resolve_parsed(const CalibrationSources& sources, const toml::table& file) {
  // The base is settled before any key is applied, in rising order of precedence: rigid, the
  // file's wage, --wage.
  Variant base = Variant::rigid;
  std::string base_source = "the default";
  if (!sources.file.empty()) {
    const toml::node* v = file.get("wage");
    const KeyOrigin o{sources.file, v != nullptr ? static_cast<long>(v->source().begin.line) : 0};
    if (wage_in(file, base, o)) base_source = "the wage of " + place(o);
  }
  if (!sources.wage.empty()) {
    // This chooses the starting values and no more. A wage key in the file is still applied over
    // them: with --wage bargained and a file that says rigid, the result has the rigid rule over
    // the bargained calibration's other values, and the note says so.
    if (!parse_wage(sources.wage, base)) {
      throw CalibrationError("--wage " + sources.wage + ": must be rigid or bargained");
    }
    base_source = "--wage " + sources.wage;
  }
  std::vector<toml::table> sets;
  sets.reserve(sources.sets.size());
  // All overrides are parsed before the file's keys are applied, so a malformed --set is reported
  // ahead of a bad key in the file.
  for (const std::string& setting : sources.sets) sets.push_back(parse_override(setting));
  ResolvedCalibration r;
  r.build.cal = builtin_calibration(base);
  // Order decides which setting wins: the file goes over the built-in values, then the overrides
  // as they stand on the command line, the last one for a key prevailing.
  if (!sources.file.empty()) apply_table(r.build, file, sources.file, true);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    apply_table(r.build, sets[i], "--set " + sources.sets[i], false);
  }
  // Validated once, when everything is in place. A file may set burn_in above the built-in periods
  // as long as periods is raised too, in whichever order.
  validate(r.build);
  r.note = wage_note(r.build, base, base_source);
  return r;
}

}  // namespace

ResolvedCalibration resolve_calibration(const CalibrationSources& sources) {
  // With no file named, an empty table stands in and leaves the built-in values as they are.
  return resolve_parsed(sources, sources.file.empty() ? toml::table{} : parse_file(sources.file));
}

// The list must not be empty, since its first entry is the starting answer. Case is ignored, and
// on a tie the earlier name stays because the comparison is strict.
std::string nearest_name(std::string_view name, const std::vector<std::string>& names) {
  const std::string wanted = lower(name);
  const std::string* best = &names.front();
  std::size_t best_d = std::numeric_limits<std::size_t>::max();
  for (const std::string& n : names) {
    const std::size_t d = edit_distance(wanted, lower(n));
    if (d < best_d) {
      best_d = d;
      best = &n;
    }
  }
  return *best;
}

// Throws at the first rule broken and returns nothing otherwise. The keys' own limits come first,
// so the constants and the steady state that the later rules need are computed from values within
// them.
void validate(const CalibrationBuild& b) {
  const Calibration& cal = b.cal;
  const auto check = [&](const char* key, bool ok, const std::string& value, const char* allowed) {
    if (!ok) fail(origin_of(b, key), key, value + " is not allowed: " + allowed);
  };
  const auto real = [&](const char* key, double x, bool ok, const char* allowed) {
    check(key, ok, shortest(x), allowed);
  };
  const auto whole = [&](const char* key, int x, bool ok, const char* allowed) {
    check(key, ok, std::to_string(x), allowed);
  };
  // Each key's own limits, in the table's order.
  for (const Key& k : calibration_keys()) {
    const KeyLimit& l = k.limit;
    // An empty allowed text marks a key without limits; word and seed keys, which hold no single
    // number, are passed over further down.
    if (l.allowed != nullptr && *l.allowed == '\0') continue;
    double x = 0.0;
    if (k.real != nullptr) {
      x = cal.*k.real;
    } else if (k.integer != nullptr) {
      x = cal.*k.integer;
    } else if (k.kind == Kind::elasticity) {
      x = match_elasticity_of(cal);
    } else {
      continue;
    }
    // A nan bound leaves that side open. For a lower bound of 0 that is not included, x = 0 fails
    // and the smallest positive double passes.
    const bool above_least = std::isnan(l.least) || (l.least_included ? x >= l.least : x > l.least);
    const bool below_most = std::isnan(l.most) || (l.most_included ? x <= l.most : x < l.most);
    std::string allowed;
    if (l.allowed != nullptr) {
      allowed = l.allowed;
    } else {
      // The built message casts both bounds to whole numbers, so a table entry without its own
      // text needs finite bounds on both sides.
      allowed = "it must lie in " + std::to_string(static_cast<long long>(l.least)) + " .. " +
                std::to_string(static_cast<long long>(l.most));
    }
    if (k.integer != nullptr) {
      const int v = cal.*k.integer;
      // With a separate text for values above the top, this first check lets them through and the
      // second reports them with that text. Without one, a single message covers both sides.
      whole(k.name, v, above_least && (below_most || l.above != nullptr), allowed.c_str());
      if (l.above != nullptr) whole(k.name, v, below_most, l.above);
    } else {
      real(k.name, x, above_least && (below_most || l.above != nullptr), allowed.c_str());
      if (l.above != nullptr) real(k.name, x, below_most, l.above);
    }
  }
  // A relation between two keys, which a limit in the table cannot express.
  whole("burn_in", cal.burn_in, cal.burn_in < cal.periods, "it must be below periods");
  // The grids around the steady state.
  const Constants c = derive_constants(cal);
  const SteadyState ss = steadystate(c);
  // Written so that a steady state that is nan fails as well: a comparison with nan is false.
  real("kgrid_halfwidth", cal.kgrid_halfwidth, ss.kss - c.kgrid_halfwidth > 0.0,
       ("the lowest capital point would be at or below 0 (steady-state capital is " +
        shortest(ss.kss) + ")")
           .c_str());
  // The steady state's figures and the capital grid are written in
  // fixed-width fields (the run log, kgrid.txt): a figure too wide for its
  // field would come out as asterisks.
  const double ktop = ss.kss + c.kgrid_halfwidth;
  const struct {
    const char* what;
    double value;
  } printed[] = {
      {"steady-state capital kss", ss.kss},   {"the top capital point", ktop},
      {"steady-state output yss", ss.yss},    {"the steady-state wage wss", ss.wss},
      {"steady-state dividends dss", ss.dss}, {"the benefit bval", ss.bval},
      {"the vacancy cost kappa", ss.kappa},
  };
  for (const auto& p : printed) {
    std::string field;
    // Twelve characters with six decimals and the point leave five digits in front: 99999.999999
    // fits, while 100000.000000 needs thirteen and is refused. The message names the figure and
    // not a key, because the figure follows from several keys together.
    if (!append_fixed(field, p.value, printed_width, printed_decimals)) {
      char what[256];
      std::snprintf(what, sizeof what,
                    "this calibration's %s is %.6g: too wide for the %d-character fields of the "
                    "run log and kgrid.txt, which hold at most %s",
                    p.what, p.value, printed_width,
                    std::string(printed_width - printed_decimals - 1, '9')
                        .append(".")
                        .append(static_cast<std::size_t>(printed_decimals), '9')
                        .c_str());
      throw CalibrationError(what);
    }
  }
  // The golden-section bracket cannot narrow below a few spacings of the
  // doubles around its ends: a final width at or below that would never be
  // reached, and the search would never end.
  const double least_golden_tol = golden_tol_ulps * std::numeric_limits<double>::epsilon() * ktop;
  char limit[256];
  std::snprintf(limit, sizeof limit,
                "it must be above %.3g (%d machine epsilons times the top capital point, %.6g): "
                "the search's bracket cannot narrow below the spacing of doubles there",
                least_golden_tol, static_cast<int>(golden_tol_ulps), ktop);
  // For a top capital point of 100 the bound is 64 times 2.22e-16 times 100, about 1.42e-12. It
  // grows with the capital grid, so a tolerance that passes for one calibration may be refused for
  // another.
  real("golden_tol", cal.golden_tol, cal.golden_tol > least_golden_tol, limit);
  // Both ends of the grid have to be rates. Around a steady-state rate of 0.05, a half-width of
  // 0.06 would put the lowest point at -0.01 and is refused.
  real("urategrid_halfwidth", cal.urategrid_halfwidth,
       ss.uratess - c.urategrid_halfwidth > 0.0 && ss.uratess + c.urategrid_halfwidth < 1.0,
       ("an unemployment point would leave (0, 1) (the steady-state rate is " +
        shortest(ss.uratess) + ")")
           .c_str());
}

// The plain form writes each key out with 17 digits, so reading it back gives the same numbers
// without leaning on built-in values. solve also takes its calibration digest from this text, so a
// change of wording, order or digits changes the digest.
std::string calibration_toml(const Calibration& cal, bool annotated) {
  std::ostringstream out;
  if (annotated) {
    out << "# A calibration of the labour-search model (" << wage_name(cal.wage)
        << " wage). Edit the values and run\n#   lsm solve FILE.toml --out DIR\n"
           "# Keys left out keep the built-in value of the wage rule. Time is in months.\n";
  }
  for (const Key& k : calibration_keys()) {
    if (annotated) out << "\n# " << k.meaning << "\n";
    // Left out of the template, the elasticity follows an edited eta.
    if (annotated && k.kind == Kind::elasticity && !cal.match_elasticity) out << "# ";
    out << k.name << " = " << value_text(cal, k, annotated);
    out << "\n";
  }
  return out.str();
}

}  // namespace lsm
