#include "model/state/model_state.hpp"

namespace lsm {

void setdimensions(int capital, int unemployment, int productivity) {
  nk = capital;
  nK = capital;
  nu = unemployment;
  nz = productivity;
}

std::unique_ptr<ModelState> makemodelstate(const Calibration& cal) {
  setdimensions(cal.nk, cal.nu, cal.nz);
  auto m = std::make_unique<ModelState>();  // value-initialised: every field zero
  m->variant = cal.wage;
  m->c = deriveconstants(cal);
  const int months = cal.periods + 1;
  for (PathArr* p :
       {&m->Zdata, &m->Kdata, &m->Udata, &m->Cdata, &m->iratedata, &m->wagedata, &m->tetadata,
        &m->Ldata, &m->Ydata, &m->proddata, &m->Qdata, &m->vdata, &m->ddata}) {
    p->resize(months);
  }
  m->iZdata.resize(months);
  return m;
}

std::unique_ptr<ModelState> makemodelstate(Variant variant) {
  return makemodelstate(builtincalibration(variant));
}

}  // namespace lsm
