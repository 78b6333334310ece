#pragma once
// The one number format of every file: printf %w.df (or %wd), right-justified;
// a text wider than its field is replaced by asterisks filling the field.
// Values that are not numbers are written as "NaN", infinities as "Inf" and
// "-Inf", right-justified like numbers (asterisks if the field is narrower).
#include <string>

namespace lsm {

// Each appends one field; false when the text was too wide for it (and
// asterisks went in its place).
bool append_fixed(std::string& out, double v, int width, int decimals);
bool append_int(std::string& out, long v, int width);

std::string fixed(double v, int width, int decimals);
std::string int_field(long v, int width);

}  // namespace lsm
