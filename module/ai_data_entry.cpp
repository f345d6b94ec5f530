/*
 * Gives Python the loading, saving and locking of the AI data file. Loads and saves work on the
 * process's one AiState with process_ai_mutex() held, and both pass g_sync on, so each sees what
 * the last one recorded. A load polls its stop while it waits for that mutex, whereas a save
 * simply waits. Taking the file lock touches neither the table nor the mutex: Python gets the
 * descriptor and may then save with lock_held set.
 */
#include "ai_data_entry.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../engine/process_ai.h"
#include "../storage/shared_ai_file.h"
#include "stoppable.h"

namespace py = pybind11;

namespace tavrin::module {

namespace {

// The file as this process last loaded or saved it; guarded, as the table
// is, by process_ai_mutex().
SyncState g_sync;

// Paths go back as bytes because a file name need not be valid UTF-8.
py::object bytes_or_none(const std::string& s) { return s.empty() ? py::object(py::none()) : py::bytes(s); }

// py::str decodes UTF-8 and raises on anything else, so this suits messages, not paths.
py::object text_or_none(const std::string& s) { return s.empty() ? py::object(py::none()) : py::str(s); }

// How long a load waits for a busy AI data before it polls its stop again.
constexpr auto LOCK_WAIT_STEP = std::chrono::milliseconds(1);

// Runs work on the process's AI data without the interpreter lock, so that
// a server's other threads go on while a large file is read or written.
template <class Work>
auto on_process_ai(Work&& work) {
    // Released before the mutex is waited for: a thread waiting with the interpreter lock in hand
    // would stall all Python threads, and deadlock if the mutex's holder needed that lock.
    // Destruction runs in reverse, so the mutex is free before the interpreter lock is taken back.
    py::gil_scoped_release released;
    std::lock_guard<std::timed_mutex> lock(process_ai_mutex());
    return work(process_ai());
}

SharedLoad load(const py::bytes& path, bool saves, py::object stop_arg) {
    const std::string p = path;
    // Declared out here so that anything stop_of puts in it outlives the whole run.
    std::unique_ptr<StopRequest> local;
    StopRequest& stop = stop_of(stop_arg, local);
    // A signal, or the stop's request (from the thread that waits for a
    // load on a thread of its own), ends the load, also while it waits for
    // the AI data or for a save in progress; then run_stoppable raises.
    return *run_stoppable(stop, [&]() -> std::optional<SharedLoad> {
        // Deferred, because locking at once would block with no chance to poll the stop.
        std::unique_lock<std::timed_mutex> lock(process_ai_mutex(), std::defer_lock);
        // A free mutex is taken on the first try without a poll; a busy one costs one poll per
        // step.
        while (!lock.try_lock_for(LOCK_WAIT_STEP))
            if (stop.poll()) return std::nullopt;
        SharedLoad loaded = load_shared(process_ai(), p, saves, g_sync, &stop);
        // Empty means stopped and nothing else: a file that could not be read still comes back as
        // a SharedLoad, with its fault set.
        if (loaded.stopped) return std::nullopt;
        return loaded;
    });
}

SharedSave save(const py::bytes& path, std::uint64_t limit_bytes, bool lock_held) {
    const std::string p = path;
    return on_process_ai([&](AiState& ai) { return save_shared(ai, p, limit_bytes, g_sync, lock_held); });
}

}  // namespace

void register_ai_data(py::module_& m) {
    // The stopped field is not offered, since a stopped load raises and never yields a
    // LoadOutcome.
    py::class_<SharedLoad>(m, "LoadOutcome", "What a load of the AI data file did")
        .def_readonly("loaded", &SharedLoad::loaded, "The file's keys and entries are in the table")
        .def_readonly("existed", &SharedLoad::existed, "There was a file to read")
        .def_readonly("created", &SharedLoad::created,
                      "None was there, and an empty one with this run's fresh keys was made")
        .def_property_readonly(
            "fault", [](const SharedLoad& r) { return text_or_none(r.fault); }, "Why the file did not load, or None")
        .def_property_readonly(
            "kept_as", [](const SharedLoad& r) { return bytes_or_none(r.kept_as); },
            "Where a damaged file was kept, or None")
        .def_readonly("entries", &SharedLoad::entries, "Entries in the table afterwards");
    py::class_<SharedSave>(m, "SaveOutcome", "What a save of the AI data file did")
        .def_readonly("ok", &SharedSave::ok, "The save succeeded")
        .def_readonly("written", &SharedSave::written, "A file was written")
        .def_readonly("entries", &SharedSave::entries, "Entries written to the file")
        .def_readonly("dropped", &SharedSave::dropped, "Entries left out by the size limit")
        .def_readonly("merged_in", &SharedSave::merged_in,
                      "Entries taken from the file into the table (new keys, or deeper)")
        .def_readonly("file_bytes", &SharedSave::file_bytes, "Bytes of the file written")
        .def_readonly("temporaries_removed", &SharedSave::temporaries_removed,
                      "Temporary files of interrupted saves removed")
        .def_property_readonly(
            "kept_as", [](const SharedSave& r) { return bytes_or_none(r.kept_as); },
            "Where a faulty file found under the lock was kept, or None")
        .def_property_readonly(
            "reason", [](const SharedSave& r) { return text_or_none(r.reason); },
            "Why the save failed (one line, without the path), or None");
    m.def("load_ai_data", &load, py::arg("path"), py::arg("saves"), py::arg("stop") = py::none(),
          "Load the AI data file into the process's AI data as _tavrin.init does, or start afresh; with "
          "`saves`, keep a damaged file as PATH.damaged-YYYYMMDD-HHMMSS and create a missing one. Returns a "
          "LoadOutcome. `stop` (a Stop), or a "
          "signal, ends it early with Stopped or the signal's exception, and the AI data is then fresh keys "
          "and an empty table");
    m.def(
        "lock_ai_data",
        [](const py::bytes& path) {
            const std::string p = path;
            int err = 0;
            // The inner lambda bounds the release: the interpreter lock is back before the error
            // below is built, and err carries the cause out.
            const int fd = [&] {
                py::gil_scoped_release released;
                return lock_for_save(p, err);
            }();
            if (fd < 0) {
                // Given errno, message and path, OSError picks its own subclass: ENOENT, for one,
                // arrives as FileNotFoundError with filename set.
                py::set_error(PyExc_OSError, py::make_tuple(err, std::strerror(err), path));
                throw py::error_already_set();
            }
            // A plain integer owns nothing: the caller must close it, as merely dropping it keeps
            // the lock held.
            return fd;
        },
        py::arg("path"),
        "Take the lock that a save of the AI data file at path takes (waiting for a save in progress) and "
        "return its descriptor: the lock is held until it is closed. OSError when it cannot be taken");
    m.def("save_ai_data", &save, py::arg("path"), py::arg("limit_bytes"), py::arg("lock_held") = false,
          "Save the process's AI data under the file's lock: merge what the file holds now (deeper entries "
          "win, then exact over bounds), keep it within limit_bytes (0: no limit), replace it by rename and "
          "never in place. Raises nothing for a failed save: returns a SaveOutcome. `lock_held`: the caller holds the "
          "lock (lock_ai_data), which the save then does not take");
}

}  // namespace tavrin::module
