// solver_a: the rigid-wage labour-search model.
#include "driver/driver.hpp"

int main() { return lsm::runprogram(lsm::Variant::rigid, "solver_a"); }
