/*
 * Words the interpolation notices and sends them through the current team's console sink, either
 * of whose callbacks may be null.
 */
#include "model/solvers/interp_notice.hpp"

#include <string>

#include "engine/team.hpp"

namespace lsm {

void notice_out_of_bound() {
  const engine::ConsoleSink& console = engine::current().console_sink();
  if (console.line != nullptr) console.line("out of bound in lininterp1");
  if (console.pause != nullptr) console.pause();
}

void notice_out_of_range(int dim, int rank) {
  static const char* const ordinal[] = {"first", "second", "third", "fourth", "fifth"};
  const engine::ConsoleSink& console = engine::current().console_sink();
  if (console.line == nullptr) return;
  std::string text = "the ";
  // dim counts from 1 to 5, so 2 picks "second"; 0, meaning in range, must not get here.
  text += ordinal[dim - 1];
  // "argment" is the notice's own spelling, which stored console transcripts hold.
  text += " argment is out of range in lininterp";
  // Holds for one digit only: rank 3 appends '3'.
  text += static_cast<char>('0' + rank);
  console.line(text);
}

}  // namespace lsm
