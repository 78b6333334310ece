// solver_b: the bargained-wage labour-search model.
#include "driver/driver.hpp"

int main() { return lsm::run_program(lsm::Variant::bargained, "solver_b"); }
