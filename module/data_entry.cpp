// The AI data file tools behind the game program's `data` command, in the
// private tavrin._core module: each entry converts arguments and results,
// and runs its tool so that a signal stops it.
#include "data_entry.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "../storage/ai_data_tools.h"
#include "stoppable.h"

namespace py = pybind11;

namespace tavrin::module {

namespace {

// Runs a tool without the interpreter lock, so that Ctrl-C and SIGTERM reach
// it: their handlers run at its polls (module/stoppable.h), and it ends with
// the exception they raise, every file as it was. Only a signal can stop it,
// so a stopped tool always has that exception to raise.
template <class Tool>
auto stoppable(Tool&& tool) {
    // The request belongs to this one call. The lambda below holds it by reference, so it has to
    // be declared before run_stoppable and outlive it.
    tavrin::StopRequest stop;
    // The optional separates a finished tool from a stopped one, which has no result. Because the
    // tool's return type is wrapped in it, a tool run through here must return a value:
    // std::optional<void> does not compile.
    auto result = run_stoppable(stop, [&]() -> std::optional<decltype(tool(stop))> {
        try {
            return tool(stop);
        } catch (const tavrin::ToolStopped&) {
            // ToolStopped is turned into an empty result here, so it leaves the lambda as a value
            // and not as a C++ exception. Other exceptions, DataFileError among them, pass through
            // to the translator set up in register_data.
            return std::nullopt;
        }
    });
    // There is no check before the dereference: it relies on run_stoppable raising, not returning,
    // whenever the lambda gave nullopt. A new way to end a tool early has to keep to that.
    return std::move(*result);
}

// std::map iterates in ascending key order and a dict keeps insertion order, so the result lists
// the depths from shallow to deep: counts {5: 2, 3: 10} come out as {3: 10, 5: 2}.
py::dict depth_counts(const std::map<std::int32_t, std::uint64_t>& m) {
    py::dict d;
    for (const auto& [k, v] : m) d[py::int_(k)] = v;
    return d;
}

// The index in the array becomes the key and empty slots are left out, so a.size() does not show
// in the result. An array with 4 at index 69 (ord('E')) and zeros elsewhere gives {69: 4}.
template <std::size_t N>
py::dict nonzero_counts(const std::array<std::uint64_t, N>& a) {
    py::dict d;
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] != 0) d[py::int_(i)] = a[i];
    return d;
}

// The path comes as bytes, so a file name that is not valid UTF-8 passes unchanged. It is copied
// to a std::string first, because the tool runs without the interpreter lock and must not touch a
// Python object.
tavrin::FileSummary info(const py::bytes& path) {
    const std::string p = path;
    return stoppable([&](tavrin::StopRequest& stop) { return tavrin::summarize(p, stop); });
}

// None for min_depth or max_entries arrives as an empty optional and is handed on as such, so "no
// limit" stays distinct from 0. The braces fill PruneLimits by position: the order here must
// follow its fields.
tavrin::PruneReport prune(const py::bytes& path, std::optional<std::int32_t> min_depth,
                          std::optional<std::uint64_t> max_entries, bool drop_invalid) {
    const std::string p = path;
    const tavrin::PruneLimits limits{min_depth, max_entries, drop_invalid};
    return stoppable([&](tavrin::StopRequest& stop) { return tavrin::prune(p, limits, stop); });
}

// All paths are copied while the interpreter lock is still held. The copy keeps the caller's
// order, which matters twice: the report names inputs by index, and a later file can win over an
// earlier one.
tavrin::MergeReport merge(const py::bytes& out_path, const std::vector<py::bytes>& inputs, bool force) {
    const std::string out_p = out_path;
    std::vector<std::string> paths(inputs.begin(), inputs.end());
    return stoppable([&](tavrin::StopRequest& stop) { return tavrin::merge(out_p, paths, force, stop); });
}

}  // namespace

// The three result classes are registered before the functions that return them, so that pybind11
// can put their Python names into the signatures it writes. None of them has an init, so Python
// code receives these reports but cannot construct one. The dict properties of FileInfo are built
// anew at each read, so changing one leaves the report as it was.
void register_data(py::module_& m) {
    using tavrin::FileSummary, tavrin::PruneReport, tavrin::MergeReport;
    // The one declaration of these results: tavrin.ai_file re-exports them by name, so
    // each class's docstring is the public one, with its example.
    py::class_<FileSummary>(m, "FileInfo",
                            R"(What an AI data file holds (tavrin.ai_file.info): its size, whether its keys are drawn
(all zero: every position shares key 0), its records and its entries (a later record of a
key replaces an earlier one), the entries by depth, by flag byte (ord('E') exact, ord('L')
lower, ord('U') upper bound) and by number of stored moves, and those the game ignores
(`invalid`: a value that is NaN or infinite, `invalid_values`, or a move off the board,
`moves_off_board`).

>>> import pathlib, tempfile, tavrin
>>> from tavrin.ai_file import info
>>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
>>> with tavrin.Engine(path) as engine:
...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
>>> found = info(path)
>>> found.keys_drawn, found.entries == sum(found.by_depth.values()), found.invalid
(True, True, 0))")
        .def_readonly("file_bytes", &FileSummary::file_bytes, "The file's size")
        .def_readonly("keys_drawn", &FileSummary::keys_drawn, "Its keys were drawn (not all zero)")
        .def_readonly("records", &FileSummary::records, "Records in the file")
        .def_readonly("entries", &FileSummary::entries, "Entries a load would keep: the last record of each key")
        .def_property_readonly(
            "by_depth", [](const FileSummary& s) { return depth_counts(s.by_depth); }, "Entries by depth")
        .def_property_readonly(
            "by_flag", [](const FileSummary& s) { return nonzero_counts(s.by_flag); },
            "Entries by flag byte (only those present): ord('E') exact, ord('L') lower, ord('U') upper bound")
        .def_property_readonly(
            "by_move_count", [](const FileSummary& s) { return nonzero_counts(s.by_move_count); },
            "Entries by number of stored moves (only those present)")
        .def_readonly("invalid_values", &FileSummary::invalid_values, "Entries whose value is NaN or infinite")
        .def_readonly("moves_off_board", &FileSummary::moves_off_board, "Entries with a move off the board")
        .def_readonly("invalid", &FileSummary::invalid, "Entries with either fault, which the game program ignores");
    py::class_<PruneReport>(m, "PruneReport",
                            R"(What tavrin.ai_file.prune did: records and entries before, entries after, the file's
bytes before and after, whether it was `rewritten` (False: nothing to drop), and the depth
whose entries were `split_depth`, partly kept (exact values first, then in file order), or
None.

>>> import pathlib, tempfile, tavrin
>>> from tavrin.ai_file import prune
>>> path = pathlib.Path(tempfile.mkdtemp()) / "ai.bin"
>>> with tavrin.Engine(path) as engine:
...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
>>> report = prune(path, max_entries=1)
>>> report.rewritten, report.entries_after, report.bytes_after < report.bytes_before
(True, 1, True))")
        .def_readonly("records_before", &PruneReport::records_before, "Records before")
        .def_readonly("entries_before", &PruneReport::entries_before, "Entries before")
        .def_readonly("entries_after", &PruneReport::entries_after, "Entries kept")
        .def_readonly("bytes_before", &PruneReport::bytes_before, "The file's size before")
        .def_readonly("bytes_after", &PruneReport::bytes_after, "The file's size after")
        .def_readonly("rewritten", &PruneReport::rewritten, "The file was rewritten")
        .def_readonly("split_depth", &PruneReport::split_depth,
                      "The depth whose entries max_entries split (exact values kept first), or None");
    py::class_<MergeReport>(
        m, "MergeReport", R"(What tavrin.ai_file.merge did: the records read, the entries and bytes written, the inputs
(by their index) under other keys than the first's, whether what OUT held went in first
(`merged_out`), and whether anything was `written` (False: inputs under other keys and no
force).

>>> import pathlib, tempfile, tavrin
>>> from tavrin.ai_file import merge
>>> folder = pathlib.Path(tempfile.mkdtemp())
>>> with tavrin.Engine(folder / "a.bin") as engine:
...     _ = engine.play(tavrin.Board(), tavrin.Limit(depth=3, solve=0))
>>> report = merge(folder / "b.bin", [folder / "a.bin"])
>>> report.written, report.other_keys, report.merged_out
(True, [], False))")
        .def_readonly("records_in", &MergeReport::records_in, "Records read")
        .def_readonly("entries_out", &MergeReport::entries_out, "Entries written")
        .def_readonly("bytes_out", &MergeReport::bytes_out, "Bytes written")
        .def_readonly("other_keys", &MergeReport::other_keys, "Indices of the inputs under other keys than the first's")
        .def_readonly("merged_out", &MergeReport::merged_out, "What OUT held went in first")
        .def_readonly("written", &MergeReport::written,
                      "The file was written (False: inputs under other keys and no force)");

    // The translator below is a lambda without captures, so the exception class has to be
    // reachable through static storage. This store fills it once, without deadlocking on the
    // interpreter lock, and never destroys it, so no Python reference is dropped after the
    // interpreter has shut down.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> format_error;
    format_error.call_once_and_store_result([&]() -> py::object {
        // This only creates the class and adds it to the module; the mapping from DataFileError is
        // the translator's work. With ValueError as its base, code that catches ValueError catches
        // it too.
        py::exception<tavrin::DataFileError> e(m, "FormatError", PyExc_ValueError);
        e.doc() = "A file that is not a valid AI data file: args are (message, path).";
        return e;
    });
    // A fault of the content raises FormatError(message, path); one of the
    // system, OSError(errno, message, path) and so its errno subclass.
    py::register_exception_translator([](std::exception_ptr p) {
        // Only DataFileError is handled. Any other exception leaves this function again, and
        // pybind11 then offers it to the translators registered earlier, so the built-in mappings
        // keep working.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tavrin::DataFileError& e) {
            const py::bytes path(e.path());
            // The error number decides the kind: 0 means a fault of the content. With ENOENT, for
            // instance, OSError called with (errno, message, path) yields a FileNotFoundError
            // whose filename is the path, as bytes.
            if (e.error_number() != 0) {
                py::set_error(PyExc_OSError, py::make_tuple(e.error_number(), e.what(), path));
            } else {
                py::set_error(format_error.get_stored(), py::make_tuple(e.what(), path));
            }
        }
    });

    // The path parameters here and below take bytes only: pybind11 answers a str with a TypeError,
    // so the caller has to encode the path first.
    m.def("info", &info, py::arg("path"), py::pos_only(), "Entry count, size, keys and the spread of a file's entries");
    // No parameter has a default, so a caller passes all four, with None for a limit it does not
    // set.
    m.def("prune", &prune, py::arg("path"), py::arg("min_depth"), py::arg("max_entries"), py::arg("drop_invalid"),
          py::pos_only(),
          "Keep the deepest entries of a file (and, with drop_invalid, only sound ones), rewriting it in place "
          "under its lock");
    m.def("merge", &merge, py::arg("out"), py::arg("inputs"), py::arg("force"), py::pos_only(),
          "Write one file of the entries of several under its lock, the deeper entry of a key winning, then exact "
          "over bounds, then the later file; what OUT holds goes in first when it is none of them (merged_out); "
          "inputs under other keys refuse it (written False) unless force");
    m.def(
        "new",
        [](const py::bytes& out, const py::bytes& keys_from) {
            // As in the other tools, both paths become C++ strings before the interpreter lock is
            // released.
            const std::string o = out, k = keys_from;
            return stoppable([&](tavrin::StopRequest& stop) { return tavrin::new_with_keys_of(o, k, stop); });
        },
        py::arg("out"), py::arg("keys_from"), py::pos_only(),
        "Write a new file of no entries under the keys of another");
}

}  // namespace tavrin::module
