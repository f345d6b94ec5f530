// The game program's load and save of the AI data file, on the process's AI
// data: what _tavrin's init and save do, but with locks, merging, a size
// limit and outcomes to report (storage/shared_ai_file.h).
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin::module {

// Registers `load_ai_data` and `save_ai_data` on the module.
void register_ai_data(pybind11::module_& m);

}  // namespace tavrin::module
