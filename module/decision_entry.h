// The game program's decisions: `Position`, `Limits`, `Info`, `Decision`
// and `go`, which runs the whole decision policy (engine/decision.h) in one
// call without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin::module {

// Registers the decision's types and `go`; `Stop` must be registered first.
void register_decision(pybind11::module_& m);

}  // namespace tavrin::module
