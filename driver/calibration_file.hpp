#pragma once
// Calibrations as TOML files: the keys, their meaning and limits, reading a
// file and --set overrides over a built-in calibration, checking the result,
// and writing it back (every key, numbers to 17 significant digits, so that
// reading the file again gives the same bits).
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The keys of the file at path over b.cal. Throws CalibrationError.
void apply_file(CalibrationBuild& b, const std::string& path);
// One KEY=VALUE over b.cal (VALUE in TOML; a bare word for wage and
// precision). Throws CalibrationError.
void apply_override(CalibrationBuild& b, std::string_view setting);
// The wage rule named by the file, or by a KEY=VALUE override, if it names
// one (its built-in calibration is then the base). Throws CalibrationError.
bool file_wage(const std::string& path, Variant& wage);
bool override_wage(std::string_view setting, Variant& wage);

// Every limit of every key, and those between keys; throws CalibrationError
// naming the first key that breaks one.
void validate(const CalibrationBuild& b);

// The calibration as TOML: every key; annotated adds each key's meaning and
// unit as comments, for a template to edit.
std::string calibration_toml(const Calibration& cal, bool annotated);

// The name of a method as calibration files spell it ("auto", "plain").
const char* method_name(Method m);

}  // namespace lsm
