// The _tavrin_engine extension module: what the game program needs of the
// engine beyond _tavrin's three functions. Private to the tavrin package;
// each entry converts arguments and results and nothing more.
#include <pybind11/pybind11.h>

#include "ai_data_entry.h"
#include "engine/kernels.h"
#include "search_entry.h"
#include "solve_entry.h"
#include "stoppable.h"

PYBIND11_MODULE(_tavrin_engine, m) {
    m.doc() = "Private entries of the tavrin game program: stoppable searches and the AI data file's load and save";
    tavrin::module::register_stop(m);
    tavrin::module::register_search(m);
    tavrin::module::register_solve(m);
    tavrin::module::register_ai_data(m);
    m.def(
        "kernels", [] { return tavrin::kernels_name(tavrin::active_kernels()); },
        "The build of the search's hot code this process runs: \"x86-64-v3\" or \"baseline\" (TAVRIN_KERNELS=baseline "
        "forces the second)");
}
