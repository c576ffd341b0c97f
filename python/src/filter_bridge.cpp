#include "vorn/python/filter_bridge.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "vorn/host/children/python_process.hpp"
#include "vorn/python/convert.hpp"
#include "vorn/python/converted_lists.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/py_call.hpp"
#include "vorn/runtime/fit_step.hpp"

namespace vorn::python {

PyFilterBridge::PyFilterBridge(CapturedFilter captured, py::object object,
                               std::shared_ptr<PendingInterrupt> interrupt)
    : captured_(std::move(captured)), object_(std::move(object)), interrupt_(std::move(interrupt)) {}

namespace {

// Interned once, under the lock, and kept for the life of the process.
PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) PyErr_Clear();
    return s;
}

// The error of a failed conversion or call; an interrupt is kept aside for
// the graph method to raise once the plan has stopped.
VornError failure(PendingInterrupt& interrupt, const py::error_already_set& e, const char* label = "") {
    (void)interrupt.keep_if_interrupt(e);
    return VornError::other(std::string(label) + describe_py_error(e));
}

// Converts a filter's input; a KeyboardInterrupt or SystemExit raised by the
// conversion is kept aside like one raised by the call.
Result<py::object> converted(const Value& v, PendingInterrupt& interrupt) {
    try {
        if (v.is_tensor())
            if (py::object kept = converted_lists::take(v.as_tensor())) return kept;
        auto a = from_value(v);
        if (!a) return std::unexpected(failure(interrupt, a.error()));
        return std::move(*a);
    } catch (py::error_already_set& e) {
        return std::unexpected(failure(interrupt, e));
    } catch (abi::__forced_unwind&) {
        park_forever();
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(e.what()));
    }
}

// Calls `method` of `object` with `first` (already converted) and a second
// converted value; `label` names the method in the error text of an exception
// it raises. The second argument lives only as long as the call. The caller
// holds the interpreter lock. With `first_value` (what `first` was converted
// from), the lists of a tensor result are offered for the next call on that
// value once this call holds the only references, and so are those of the
// input when `offer_input` says other calls on it are waiting.
Result<Value> call_filter(const py::object& object, PyObject* method, const char* label, py::object first,
                          const Value* first_value, bool offer_input, const Value* second,
                          PendingInterrupt& interrupt) {
    try {
        py::object result;
        {
            py::object b = py::none();
            if (second != nullptr) {
                auto c = from_value(*second);
                if (!c) return std::unexpected(failure(interrupt, c.error()));
                b = std::move(*c);
            }
            PyObject* args[] = {object.ptr(), first.ptr(), b.ptr()};
            PyObject* raw = call_parking_at_exit(
                [&] { return PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); });
            if (raw == nullptr) {
                py::error_already_set e;
                VornError error = failure(interrupt, e, label);
                // The filter's own exception, for the RuntimeError that reports it.
                if (!is_interrupt(e)) interrupt.keep_cause(e, error);
                return std::unexpected(std::move(error));
            }
            result = py::reinterpret_steal<py::object>(raw);
            // The filter may have put objects of its own into its arguments.
            py_drop(std::move(b));
        }
        if (offer_input && first_value != nullptr && first_value->is_tensor()) {
            converted_lists::offer(first_value->as_tensor(), std::move(first));
        }
        py_drop(std::move(first));  // a result that is the input is then held by `result` alone
        bool plain = false;
        auto out = to_value(result, plain);
        if (out && first_value != nullptr && plain) converted_lists::offer(out->as_tensor(), std::move(result), true);
        py_drop(std::move(result));
        if (!out) return std::unexpected(failure(interrupt, out.error()));
        return std::move(*out);
    } catch (py::error_already_set& e) {
        return std::unexpected(failure(interrupt, e));
    } catch (abi::__forced_unwind&) {
        // Every call into Python above parks where it is made; should one
        // have been missed, the thread still stops here.
        park_forever();
    } catch (const std::exception& e) {
        return std::unexpected(VornError::other(e.what()));
    }
}

// Parallel branches over one input share that input's value, but each call
// converts it into Python objects of its own, about four times its size, that
// live as long as the call. The interpreter hands its lock to the next branch
// as soon as a call enters Python code, so without a bound every branch would
// hold its conversion at once. Calls converting the same large value are
// therefore admitted a few at a time: as many as fit in kInFlightBytes of
// value data, and always at least one. Small inputs are never held back.
class InputAdmission {
public:
    static constexpr std::uint64_t kInFlightBytes = 32ULL << 20;

    // Waits (without the interpreter lock) until a call on `input` may convert it.
    void enter(const Value* input, std::uint64_t limit) {
        std::unique_lock lock(mu_);
        ++waiting_[input];
        cv_.wait(lock, [&] { return users_[input] < limit; });
        if (--waiting_[input] == 0) waiting_.erase(input);
        ++users_[input];
    }
    // Whether calls on `input` other than the caller's (admitted) one are
    // admitted or waiting.
    bool shared(const Value* input) {
        std::lock_guard lock(mu_);
        auto users = users_.find(input);
        return (users != users_.end() && users->second > 1) || waiting_.contains(input);
    }
    void leave(const Value* input) {
        {
            std::lock_guard lock(mu_);
            if (--users_[input] == 0) users_.erase(input);
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<const Value*, std::uint64_t> users_;
    std::unordered_map<const Value*, std::uint64_t> waiting_;
};

InputAdmission& admission() {
    static auto* gate = new InputAdmission();  // never destroyed: threads may use it at exit
    return *gate;
}

// How many calls may hold conversions of `v` at once; 0 for no bound.
std::uint64_t admission_limit(const Value& v) {
    std::uint64_t bytes = 0;
    if (v.is_tensor()) bytes = static_cast<std::uint64_t>(v.as_tensor().values.size()) * sizeof(double);
    if (v.is_bytes()) bytes = v.as_bytes().size();
    if (bytes <= InputAdmission::kInFlightBytes / 64) return 0;
    return std::max<std::uint64_t>(1, InputAdmission::kInFlightBytes / bytes);
}

// Holds an admission for the scope of one call; a thread that holds the
// interpreter lock already (a local fit, a nested call) never waits.
class Admitted {
public:
    explicit Admitted(const Value& input) {
        const std::uint64_t limit = admission_limit(input);
        if (limit == 0 || PyGILState_Check() != 0) return;
        admission().enter(&input, limit);
        input_ = &input;
    }
    // Whether other calls on the same input are admitted or waiting, so that
    // lists of it handed back unchanged are worth keeping for them.
    bool shared() const { return input_ != nullptr && admission().shared(input_); }
    ~Admitted() {
        if (input_ != nullptr) admission().leave(input_);
    }
    Admitted(const Admitted&) = delete;
    Admitted& operator=(const Admitted&) = delete;

private:
    const Value* input_ = nullptr;
};

// The attribute when the object has it and it is of the type asked, else null.
// Looked up without raising: an AttributeError for every missing optional
// attribute would cost more than the rest of a meta call. `name` is interned.
py::object typed_attr(const py::object& object, PyObject* name, bool (*check)(PyObject*)) {
    py::object attr = py_optional_attr(object, name);
    if (attr && check(attr.ptr())) return attr;
    py_drop(std::move(attr));  // a property may have made it
    return {};
}

// A state a worker fitted as another Python object (a fitted model, a dict
// holding numpy arrays) comes back as its pickle in the object the worker
// holds it as, and only a worker reads it back. This process never unpickles
// it (that would let a worker run code here), and its filter is never handed
// the wrapper in its place: every local call of a filter passes here.
bool is_worker_pickle(const Value& state) {
    if (!state.is_json() || !state.as_json().is_object()) return false;
    const wire::JsonObject& members = state.as_json().as_object();
    const wire::Json* pickled = members.find(host::kPickleKey);
    return members.size() == 1 && pickled != nullptr && pickled->is_string();
}

VornError worker_pickle_refused(const std::string& node_id) {
    return VornError::execution(
        node_id,
        "its state was fitted on a worker as a Python object, which only a worker reads back (this process "
        "never unpickles a worker's bytes), so it cannot run here: forward through the worker (with no node "
        "forced local), or fit the graph locally with a state of lists, dicts or JSON");
}

bool is_bool(PyObject* o) { return PyBool_Check(o); }
bool is_str(PyObject* o) { return PyUnicode_Check(o); }

std::string str_of(const py::object& s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

Result<Value> PyFilterBridge::fit(const Value& x, const Value* y) {
    static const Value kNone = Value::empty();
    GilGuard lock;  // also guards the first interning
    if (!lock.ok()) return std::unexpected(interpreter_gone());
    static PyObject* const kFit = interned("fit");
    fitted_input_.reset();
    VORN_TRY(py::object a, converted(x, *interrupt_));
    Result<Value> state =
        call_filter(object_.get(), kFit, "Python fit() error: ", a, nullptr, false, y != nullptr ? y : &kNone,
                    *interrupt_);
    // A large input is converted once per fit step: its forward may take
    // these lists again (a tensor only: JSON documents are small and nested).
    if (state && x.is_tensor() && FitStep::current() != 0) fitted_input_.emplace(FitStep::current(), &x, std::move(a));
    return state;
}

Result<Value> PyFilterBridge::forward(const Value& x, const Value& state) {
    if (is_worker_pickle(state)) return std::unexpected(worker_pickle_refused(captured_.node_id));
    Admitted admitted(x);
    GilGuard lock;
    if (!lock.ok()) return std::unexpected(interpreter_gone());
    static PyObject* const kForward = interned("forward");
    py::object a;
    if (fitted_input_ && fitted_input_->step == FitStep::current() && fitted_input_->input == &x && x.is_tensor() &&
        still_converts_to(fitted_input_->lists.get().ptr(), x.as_tensor())) {
        a = fitted_input_->lists.get();
    }
    fitted_input_.reset();
    if (!a) {
        VORN_TRY(a, converted(x, *interrupt_));
    }
    return call_filter(object_.get(), kForward, "Python forward() error: ", std::move(a), &x, admitted.shared(), &state,
                       *interrupt_);
}

FilterMeta PyFilterBridge::meta() const {
    FilterMeta m;
    m.name = captured_.class_name;
    m.cacheable = true;
    m.differentiable = false;
    m.kind = FilterKind::Trainable;
    m.stream_mode = StreamMode::independent();
    GilGuard lock;
    if (!lock.ok()) return m;
    static PyObject* const kCacheable = interned("_cacheable");
    static PyObject* const kDifferentiable = interned("_differentiable");
    static PyObject* const kKind = interned("_kind");
    static PyObject* const kStreamMode = interned("_stream_mode");
    static PyObject* const kNames[] = {kCacheable, kDifferentiable, kKind, kStreamMode};
    const py::object& o = object_.get();
    if (meta_seen_ && meta_seen_->stamp.holds(o.ptr())) return meta_seen_->meta;
    meta_seen_.reset();
    if (py::object v = typed_attr(o, kCacheable, is_bool)) m.cacheable = v.ptr() == Py_True;
    if (py::object v = typed_attr(o, kDifferentiable, is_bool)) m.differentiable = v.ptr() == Py_True;
    if (py::object v = typed_attr(o, kKind, is_str)) {
        m.kind = str_of(v) == "stateless" ? FilterKind::Stateless : FilterKind::Trainable;
    }
    if (py::object v = typed_attr(o, kStreamMode, is_str)) m.stream_mode = StreamMode::named(str_of(v));
    if (std::optional<AttributeStamp> stamp = AttributeStamp::take(o.ptr(), kNames)) meta_seen_.emplace(m, *stamp);
    return m;
}

}  // namespace vorn::python
