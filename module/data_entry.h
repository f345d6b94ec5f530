// The AI data file tools of the `data` command: info, prune, merge and new,
// with their reports and FormatError.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrin::module {

void register_data(pybind11::module_& m);

}  // namespace tavrin::module
