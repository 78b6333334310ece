#include "model/state/model_state.hpp"

namespace lsm {

std::unique_ptr<ModelState> makemodelstate(Variant variant) {
  auto m = std::make_unique<ModelState>();  // value-initialised: every field zero
  m->variant = variant;
  return m;
}

}  // namespace lsm
