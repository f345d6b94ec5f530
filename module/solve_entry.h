// The endgame solver's entry of the private _tavrin_engine module.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin::module {

// Registers `solve` on the module.
void register_solve(pybind11::module_& m);

}  // namespace tavrin::module
