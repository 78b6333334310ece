// solver_a: the rigid-wage labour-search model.
#include "driver/driver.hpp"

int main() { return lsm::run_program(lsm::Variant::rigid, "solver_a"); }
