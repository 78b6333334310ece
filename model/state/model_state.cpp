#include "model/state/model_state.hpp"

namespace lsm {

std::unique_ptr<ModelState> make_model_state(const Calibration& cal) {
  auto m = std::make_unique<ModelState>(calibration_shape(cal));  // every field zero
  m->c = derive_constants(cal);
  const int months = cal.periods + 1;
  for (PathArr* p :
       {&m->Zdata, &m->Kdata, &m->Udata, &m->Cdata, &m->iratedata, &m->wagedata, &m->tetadata,
        &m->Ldata, &m->Ydata, &m->proddata, &m->Qdata, &m->vdata, &m->ddata}) {
    p->resize(months);
  }
  m->iZdata.resize(months);
  return m;
}

std::unique_ptr<ModelState> make_model_state(Variant variant) {
  return make_model_state(builtin_calibration(variant));
}

}  // namespace lsm
