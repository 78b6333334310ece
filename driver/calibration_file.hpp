#pragma once
// Calibrations as TOML files: the keys, their meaning and limits, reading a
// file and --set overrides over a built-in calibration, checking the result,
// and writing it back (every key, numbers to 17 significant digits, so that
// reading the file again gives the same bits).
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/state/calibration.hpp"

namespace lsm {

// A calibration that cannot be used; the message names the file, the line
// and the key.
class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a key got its value: a file and line, "--set", or the built-in one.
struct KeyOrigin {
  std::string source;
  long line = 0;  // 0: no line
};

// A calibration being put together, with the origin of every key set.
struct CalibrationBuild {
  Calibration cal;
  std::map<std::string, KeyOrigin> origin;
};

// The keys of the calibration file at path over b.cal, the file read once:
// a regular file, or a pipe (a named FIFO, or the /dev/fd/N of a shell's
// <(...)) read to its end; a folder, a device or a socket is refused.
// Throws CalibrationError.
void apply_file(CalibrationBuild& b, const std::string& path);
// One KEY=VALUE over b.cal (VALUE in TOML; a bare word for wage and
// precision): one key, no control characters. Throws CalibrationError.
void apply_override(CalibrationBuild& b, std::string_view setting);

// The calibration of a command line.
struct CalibrationSources {
  std::string file;               // a calibration file; empty: none
  std::string wage;               // the wage rule of --wage; empty: none
  std::vector<std::string> sets;  // each --set KEY=VALUE, in order
};

// A resolved calibration and, when its wage rule and the keys that depend
// on it do not all come from one built-in calibration, a one-line note
// saying which values came from where (empty otherwise).
struct ResolvedCalibration {
  CalibrationBuild build;
  std::string note;
};

// The built-in calibration of --wage, else of the file's wage key, else the
// rigid one; every key of the file over it, as written (its wage too); then
// each --set in order; checked by validate. Throws CalibrationError.
ResolvedCalibration resolve_calibration(const CalibrationSources& sources);

// The name among names nearest to name in edit distance, letter case aside
// (for a "did you mean"); names must not be empty.
std::string nearest_name(std::string_view name, const std::vector<std::string>& names);

// Every limit of every key, and those between keys; throws CalibrationError
// naming the first key that breaks one.
void validate(const CalibrationBuild& b);

// text as a string of TOML and of JSON alike: in quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted_string(std::string_view text);

// The calibration as TOML: every key; annotated adds each key's meaning and
// unit as comments, for a template to edit.
std::string calibration_toml(const Calibration& cal, bool annotated);

// The key table as JSON: every key with its kind, role, built-in value of
// each wage rule, limits, single-precision form, unit and meaning
// (docs/calibration-json.md).
std::string calibration_keys_json();

// A resolved calibration as JSON: every key's value, calibration.toml's text,
// the note, the constants derived from it and its steady state
// (docs/calibration-json.md).
std::string resolved_json(const ResolvedCalibration& r);

// Each point of the file at points_path (TOML: [[point]] tables, each with
// set = ["KEY=VALUE", ...]) resolved over sources, its settings after those
// of sources, as JSON: per point the calibration.toml text and the note, or
// the message of its refusal (docs/calibration-json.md). A points file that
// cannot be read throws CalibrationError.
std::string resolved_points_json(const CalibrationSources& sources, const std::string& points_path);

// The name of a method as calibration files spell it ("auto", "plain").
const char* method_name(Method m);
// The word of a matching bound: "auto", "never" or "always".
const char* matching_bound_name(MatchingBound b);

}  // namespace lsm
