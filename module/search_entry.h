// The stoppable searches of tavrin._core: `search` on the process's AI
// data, and `Analysis`, a short-lived AI data of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin::module {

// Registers `search` and `Analysis` on the module; `Stop` must be registered
// first, since both take one.
void register_search(pybind11::module_& m);

}  // namespace tavrin::module
