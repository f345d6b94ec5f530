/*
 * Turns the end of a stopped native call into a Python exception. While work runs without the
 * interpreter lock, check_signals serves as the stop's hook and stores whatever a signal handler
 * raised in a PendingSignal. Once the work has unwound, raise_stop raises that exception again, or
 * Stopped with the cause if there is none. register_stop must have run first, since it sets the
 * type that raise_stop uses.
 */
#include "stoppable.h"

#include <chrono>
#include <cmath>
#include <string>

namespace tavrin::module {

namespace {

// Signal handlers run in the main thread only; elsewhere the check is a no-op
// and only the flag and the deadline stop a call.
constexpr auto SIGNAL_CHECK_EVERY = std::chrono::milliseconds(2);

const char* cause_name(StopCause cause) {
    switch (cause) {
        case StopCause::REQUESTED: return "requested";
        case StopCause::DEADLINE: return "deadline";
        case StopCause::INTERRUPTED: return "interrupted";
        case StopCause::NONE: break;
    }
    return "none";
}

// Holds no reference of its own; the static exception object in register_stop keeps the type
// alive.
py::handle stopped_type;

}  // namespace

bool check_signals(void* context) {
    auto& pending = *static_cast<PendingSignal*>(context);
    const auto now = StopRequest::Clock::now();
    // Polls may come far more often than this, and taking the interpreter lock on each would slow
    // both the search and other Python threads.
    if (now - pending.last_check < SIGNAL_CHECK_EVERY) return false;
    pending.last_check = now;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() == 0) return false;
    // Moves the exception out and clears the interpreter's error indicator, so the lock can be
    // released again with no error set.
    PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
    return true;
}

// Needs the interpreter lock. A stored signal exception takes precedence over the stop's own
// cause.
void raise_stop(StopRequest& stop, PendingSignal& pending) {
    if (pending.type != nullptr) {
        PyErr_Restore(pending.type, pending.value, pending.traceback);
        // PyErr_Restore took over the three references, so the pointers must be dropped here.
        pending = PendingSignal{};
        throw py::error_already_set();
    }
    PyErr_SetObject(stopped_type.ptr(), py::str(cause_name(stop.cause())).ptr());
    throw py::error_already_set();
}

StopRequest& stop_of(py::object stop, std::unique_ptr<StopRequest>& local) {
    if (stop.is_none()) {
        local = std::make_unique<StopRequest>();
        return *local;
    }
    // Refers into the Python Stop object, so it is valid only while that object lives.
    return stop.cast<StopRequest&>();
}

void register_stop(py::module_& m) {
    static py::exception<std::exception> stopped(m, "Stopped", PyExc_RuntimeError);
    stopped.doc() =
        "A search ended by its Stop before it finished: args[0] is \"requested\" or \"deadline\".\n\n"
        ">>> from tavrin import Stopped\n"
        ">>> issubclass(Stopped, RuntimeError)\n"
        "True";
    stopped_type = stopped;

    py::class_<StopRequest>(m, "Stop",
                            "Ends the searches it is given: on request() from any thread, or at its deadline")
        .def(py::init([](py::object seconds) {
                 auto stop = std::make_unique<StopRequest>();
                 if (!seconds.is_none()) {
                     const double s = seconds.cast<double>();
                     // Written as a negated comparison so that NaN, which fails every comparison,
                     // is refused too; 0 is accepted and gives a deadline of now.
                     if (!(s >= 0.0) || !std::isfinite(s))
                         throw py::value_error("seconds must be a finite number of 0 or more");
                     stop->set_deadline(
                         StopRequest::Clock::now() +
                         std::chrono::duration_cast<StopRequest::Clock::duration>(std::chrono::duration<double>(s)));
                 }
                 return stop;
             }),
             py::arg("seconds") = py::none(), "A stop with a deadline `seconds` from now, or none")
        .def("request", &StopRequest::request, "Ask every search given this stop to end now")
        .def_property_readonly("requested", &StopRequest::requested,
                               "Whether request() was called, whether or not a search has seen it yet")
        .def_property_readonly("stopped", &StopRequest::stopped)
        .def_property_readonly("cause", [](const StopRequest& s) { return cause_name(s.cause()); });
}

}  // namespace tavrin::module
