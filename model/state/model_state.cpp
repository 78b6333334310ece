#include "model/state/model_state.hpp"

namespace lsm {

std::unique_ptr<ModelState> makemodelstate(const Calibration& cal) {
  auto m = std::make_unique<ModelState>();  // value-initialised: every field zero
  m->variant = cal.wage;
  m->c = deriveconstants(cal);
  const int months = cal.periods + 1;
  for (PathArr* p : {&m->Zdata, &m->Kdata, &m->Udata, &m->Cdata, &m->iratedata, &m->wagedata,
                     &m->tetadata, &m->Ldata, &m->Ydata, &m->proddata, &m->Qdata, &m->vdata,
                     &m->ddata}) {
    p->resize(months);
  }
  m->iZdata.resize(months);
  return m;
}

std::unique_ptr<ModelState> makemodelstate(Variant variant) {
  return makemodelstate(builtincalibration(variant));
}

}  // namespace lsm
