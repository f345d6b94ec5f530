// The private extension module tavrin._core: everything the game program
// needs of the engine beyond _tavrin's three functions. Each entry converts
// arguments and results and calls engine/ or storage/; every result is a
// C++ struct bound as a class with read-only properties.
#include <pybind11/pybind11.h>

#include "ai_data_entry.h"
#include "data_entry.h"
#include "decision_entry.h"
#include "engine/kernels.h"
#include "search_entry.h"
#include "solve_entry.h"
#include "stoppable.h"

PYBIND11_MODULE(_core, m) {
    m.doc() =
        "The engine of the tavrin game program (private): decisions, stoppable searches, the exact solver, "
        "the AI data file's load and save and its tools";
    tavrin::module::register_stop(m);
    tavrin::module::register_search(m);
    tavrin::module::register_solve(m);
    tavrin::module::register_decision(m);
    tavrin::module::register_ai_data(m);
    tavrin::module::register_data(m);
    m.def(
        "kernels", [] { return tavrin::kernels_name(tavrin::active_kernels()); },
        "The build of the search's hot code this process runs: \"x86-64-v3\" or \"baseline\" (TAVRIN_KERNELS=baseline "
        "forces the second)");
}
