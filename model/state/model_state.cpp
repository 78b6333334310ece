#include "model/state/model_state.hpp"

namespace lsm {

std::unique_ptr<ModelState> makemodelstate(const Calibration& cal) {
  auto m = std::make_unique<ModelState>();  // value-initialised: every field zero
  m->variant = cal.wage;
  m->c = deriveconstants(cal);
  return m;
}

std::unique_ptr<ModelState> makemodelstate(Variant variant) {
  return makemodelstate(builtincalibration(variant));
}

}  // namespace lsm
