/*
 * Builds a run's zeroed state in the calibration's shape, then fills in its constants and sizes
 * its monthly series.
 */
#include "model/state/model_state.hpp"

namespace lsm {

std::unique_ptr<ModelState> make_model_state(const Calibration& cal) {
  auto m = std::make_unique<ModelState>(calibration_shape(cal));  // every field zero
  m->c = derive_constants(cal);
  // Month t sits at element t - 1, so 12 periods give 13 elements, months 1 to 13.
  const int months = cal.periods + 1;
  Series& sim = m->sim;
  for (PathArr* p :
       {&m->prod.Zdata, &sim.Kdata, &sim.Udata, &sim.Cdata, &sim.iratedata, &sim.wagedata,
        &sim.tetadata, &sim.Ldata, &sim.Ydata, &sim.proddata, &sim.Qdata, &sim.vdata, &sim.ddata}) {
    p->resize(months);
  }
  m->prod.iZdata.resize(months);
  return m;
}

std::unique_ptr<ModelState> make_model_state(Variant variant) {
  return make_model_state(builtin_calibration(variant));
}

}  // namespace lsm
