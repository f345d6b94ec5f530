// The Python face of a StopRequest, shared by the stoppable entries of the
// private tavrin._core module: the `Stop` type, the `Stopped` exception, and
// the way a long native call runs with the interpreter lock released while
// signals still reach it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "../engine/stop_request.h"

namespace tavrin::module {

namespace py = pybind11;

// A pending Python exception taken out of the interpreter while the lock is
// released, to be raised again once the native call has unwound.
struct PendingSignal {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    StopRequest::Clock::time_point last_check{};
};

// Registers `Stop` and `Stopped` on the module.
void register_stop(py::module_& m);

// The hook that a call run by run_stoppable installs: takes the interpreter
// lock at most every couple of milliseconds to run the signal handlers, and
// keeps what they raise.
bool check_signals(void* pending);

// Raises the exception a stopped call ends with: what a signal handler raised
// (KeyboardInterrupt for Ctrl-C), else Stopped naming the cause.
[[noreturn]] void raise_stop(StopRequest& stop, PendingSignal& pending);

// Runs `work()` without the interpreter lock, `stop` polling for signals as
// well as for its flag and deadline. Returns work's result when the call ran
// to its end; raises (see raise_stop) when it was stopped, after work() has
// unwound. `work` must not touch Python objects.
template <class Work>
auto run_stoppable(StopRequest& stop, Work&& work) -> decltype(work()) {
    PendingSignal pending;
    stop.set_hook(&check_signals, &pending);
    struct Unhook {
        StopRequest& s;
        ~Unhook() { s.set_hook(nullptr, nullptr); }
    } unhook{stop};
    if (stop.poll()) raise_stop(stop, pending);
    auto result = [&] {
        py::gil_scoped_release unlocked;
        return std::forward<Work>(work)();
    }();
    if (stop.stopped()) raise_stop(stop, pending);
    return result;
}

// The StopRequest of an optional `Stop` argument; `local` when None is given.
StopRequest& stop_of(py::object stop, std::unique_ptr<StopRequest>& local);

}  // namespace tavrin::module
