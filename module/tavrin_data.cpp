// The _tavrin_data extension module: the AI data file tools behind the game
// program's `data` command. Private to the tavrin package; it converts
// arguments and results, and runs each tool so that a signal stops it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "../storage/ai_data_tools.h"
#include "stoppable.h"

namespace py = pybind11;

namespace {

// Runs a tool without the interpreter lock, so that Ctrl-C and SIGTERM reach
// it: their handlers run at its polls (module/stoppable.h), and it ends with
// the exception they raise, every file as it was. Only a signal can stop it,
// so a stopped tool always has that exception to raise.
template <class Tool>
auto stoppable(Tool&& tool) {
    tavrin::StopRequest stop;
    auto result = tavrin::module::run_stoppable(stop, [&]() -> std::optional<decltype(tool(stop))> {
        try {
            return tool(stop);
        } catch (const tavrin::ToolStopped&) {
            return std::nullopt;
        }
    });
    return std::move(*result);
}

py::dict depth_counts(const std::map<std::int32_t, std::uint64_t>& m) {
    py::dict d;
    for (const auto& [k, v] : m) d[py::int_(k)] = v;
    return d;
}

template <std::size_t N>
py::dict nonzero_counts(const std::array<std::uint64_t, N>& a) {
    py::dict d;
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] != 0) d[py::int_(i)] = a[i];
    return d;
}

py::dict info(const py::bytes& path) {
    const std::string p = path;
    const tavrin::FileSummary s = stoppable([&](tavrin::StopRequest& stop) { return tavrin::summarize(p, stop); });
    py::dict out;
    out["file_bytes"] = s.file_bytes;
    out["keys_drawn"] = s.keys_drawn;
    out["records"] = s.records;
    out["entries"] = s.entries;
    out["by_depth"] = depth_counts(s.by_depth);
    out["by_flag"] = nonzero_counts(s.by_flag);
    out["by_move_count"] = nonzero_counts(s.by_move_count);
    out["invalid_values"] = s.invalid_values;
    out["moves_off_board"] = s.moves_off_board;
    out["invalid"] = s.invalid;
    return out;
}

py::dict prune(const py::bytes& path, std::optional<std::int32_t> min_depth,
               std::optional<std::uint64_t> max_entries, bool drop_invalid) {
    const std::string p = path;
    const tavrin::PruneLimits limits{min_depth, max_entries, drop_invalid};
    const tavrin::PruneReport r = stoppable([&](tavrin::StopRequest& stop) { return tavrin::prune(p, limits, stop); });
    py::dict out;
    out["records_before"] = r.records_before;
    out["entries_before"] = r.entries_before;
    out["entries_after"] = r.entries_after;
    out["bytes_before"] = r.bytes_before;
    out["bytes_after"] = r.bytes_after;
    out["rewritten"] = r.rewritten;
    out["split_depth"] = r.split_depth;
    return out;
}

py::dict merge(const py::bytes& out_path, const std::vector<py::bytes>& inputs, bool force) {
    const std::string out_p = out_path;
    std::vector<std::string> paths(inputs.begin(), inputs.end());
    const tavrin::MergeReport r =
        stoppable([&](tavrin::StopRequest& stop) { return tavrin::merge(out_p, paths, force, stop); });
    py::dict out;
    out["records_in"] = r.records_in;
    out["entries_out"] = r.entries_out;
    out["bytes_out"] = r.bytes_out;
    out["other_keys"] = r.other_keys;
    out["merged_out"] = r.merged_out;
    out["written"] = r.written;
    return out;
}

}  // namespace

PYBIND11_MODULE(_tavrin_data, m) {
    m.doc() = "AI data file tools for the tavrin game program (private)";

    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> format_error;
    format_error.call_once_and_store_result([&]() -> py::object {
        return py::exception<tavrin::DataFileError>(m, "FormatError", PyExc_ValueError);
    });
    // A fault of the content raises FormatError(message, path); one of the
    // system, OSError(errno, message, path) and so its errno subclass.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tavrin::DataFileError& e) {
            const py::bytes path(e.path());
            if (e.error_number() != 0) {
                py::set_error(PyExc_OSError, py::make_tuple(e.error_number(), e.what(), path));
            } else {
                py::set_error(format_error.get_stored(), py::make_tuple(e.what(), path));
            }
        }
    });

    m.def("info", &info, "Entry count, size, keys and the spread of a file's entries");
    m.def("prune", &prune,
          "Keep the deepest entries of a file (and, with drop_invalid, only sound ones), rewriting it in place "
          "under its lock");
    m.def("merge", &merge,
          "Write one file of the entries of several under its lock, the deeper entry of a key winning, then exact "
          "over bounds, then the later file; what OUT holds goes in first when it is none of them (merged_out); "
          "inputs under other keys refuse it (written False) unless force");
    m.def("new", [](const py::bytes& out, const py::bytes& keys_from) {
              const std::string o = out, k = keys_from;
              return stoppable([&](tavrin::StopRequest& stop) { return tavrin::new_with_keys_of(o, k, stop); });
          },
          "Write a new file of no entries under the keys of another");
}
