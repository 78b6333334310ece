/*
 * Writes the solution held in one ModelState to fifteen text files, one channel each, through the
 * free functions openchannel and writevalue. All files are filled in a single pass over the
 * states, so their lines follow the same state order.
 */
#include "model/output/results.hpp"

#include "model/output/channels.hpp"

namespace lsm {

void writeresults(const ModelState& m) {
  static const char* const names[] = {"Val.txt",  "Kdec.txt",   "Cdec.txt",    "teta.txt",
                                      "div.txt",  "Yv.txt",     "lambdaw.txt", "lambdaf.txt",
                                      "wage.txt", "uratep.txt", "Q.txt",       "irate.txt",
                                      "vac.txt",  "KLOM.txt",   "CLOM.txt"};
  for (int ch = 1; ch <= 15; ++ch) openchannel(ch, names[ch - 1]);
  // Per-state arrays in channel order (channel 11 holds Q).
  const StateArr* const perstate[] = {&m.teta,    &m.div,  &m.Yv,     &m.lambdaw,
                                      &m.lambdaf, &m.wage, &m.uratep, nullptr,
                                      &m.irate,   &m.vac,  &m.KLOM,   &m.CLOM};
  for (int iu = 1; iu <= nu; ++iu) {
    for (int iK = 1; iK <= nK; ++iK) {
      for (int iz = 1; iz <= nz; ++iz) {
        // Three files get nk lines per state, with ik fastest.
        for (int ik = 1; ik <= nk; ++ik) {
          writevalue(1, m.Val(ik, iz, iK, iu));
          writevalue(2, m.Kdec(ik, iz, iK, iu));
          writevalue(3, m.Cdec(ik, iz, iK, iu));
        }
        for (int ch = 4; ch <= 15; ++ch) {
          // Entry 7 of perstate is null; channel 11 is filled by the izp loop below instead, with
          // nz lines per state.
          if (ch == 11) continue;
          writevalue(ch, (*perstate[ch - 4])(iz, iK, iu));
        }
        for (int izp = 1; izp <= nz; ++izp) writevalue(11, m.Q(izp, iz, iK, iu));
      }
    }
  }
}

}  // namespace lsm
