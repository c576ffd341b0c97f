/*
 * Turns the Python arguments of a study into its search space, strategy and objectives. Mistakes
 * are reported in two ways: a value of the wrong Python type raises at once, while a missing key
 * or an unknown type or strategy name comes back as a failed Result. Conversions can run Python
 * code that changes the containers being read, so items are held by their own references and list
 * sizes are read again on each turn.
 */
#include "vorn/python/study_args.hpp"

#include <cmath>
#include <string>

#include "vorn/python/args.hpp"
#include "vorn/python/py_call.hpp"

namespace py = pybind11;

namespace vorn::python {
namespace {

// The item under `key`, or a null object; a dict subclass is read as a dict.
// Held by a strong reference: converting it may run Python code (__float__,
// __index__) that takes it out of the dict.
py::object dict_item(py::handle dict, const char* key) {
    return py::reinterpret_borrow<py::object>(PyDict_GetItemString(dict.ptr(), key));
}

// Only an absent key is missing: a None stored under it is returned and left to the converter to
// judge.
Result<py::object> required_item(py::handle dict, const char* key) {
    py::object item = dict_item(dict, key);
    if (!item) return std::unexpected(VornError::other(std::string("missing '") + key + "'"));
    return item;
}

// Falls back to Linear without an error when the scale is absent, is not a str or is not an exact
// match, so "Log" gives Linear.
Scale scale_of(py::handle dict) {
    py::object s = dict_item(dict, "scale");
    if (!s || !PyUnicode_Check(s.ptr())) return Scale::Linear;
    const std::string text = s.cast<std::string>();
    if (text == "log") return Scale::Log;
    if (text == "reverse_log") return Scale::ReverseLog;
    return Scale::Linear;
}

// The type and name are read before the type is compared, so a dict with an unknown type and no
// name is reported for the missing name. The scale is looked up for float dimensions only.
Result<SearchDimension> dimension_from_py(py::handle dict) {
    if (!PyDict_Check(dict.ptr())) raise_arg_type(dict, "search_space", "dict");
    VORN_TRY(py::object type_item, required_item(dict, "type"));
    const std::string type = arg_str(type_item, "type");
    VORN_TRY(py::object name_item, required_item(dict, "name"));
    std::string name = arg_str(name_item, "name");

    if (type == "float") {
        VORN_TRY(py::object low, required_item(dict, "low"));
        const double lo = arg_f64(low, "low");
        VORN_TRY(py::object high, required_item(dict, "high"));
        const double hi = arg_f64(high, "high");
        return SearchDimension::float_range(std::move(name), lo, hi, scale_of(dict));
    }
    if (type == "int") {
        VORN_TRY(py::object low, required_item(dict, "low"));
        const std::int64_t lo = arg_i64(low, "low");
        VORN_TRY(py::object high, required_item(dict, "high"));
        const std::int64_t hi = arg_i64(high, "high");
        return SearchDimension::int_range(std::move(name), lo, hi);
    }
    if (type == "categorical") {
        VORN_TRY(py::object choices, required_item(dict, "choices"));
        // A tuple is refused too: the loop below uses list macros, which do no type check of their
        // own.
        if (!PyList_Check(choices.ptr())) raise_arg_type(choices, "choices", "list");
        std::vector<wire::Json> values;
        // The list is read by index each time: a choice's str() may change it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(choices.ptr()); ++i) {
            auto choice = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(choices.ptr(), i));
            values.push_back(choice_to_json(choice));
        }
        return SearchDimension::categorical(std::move(name), std::move(values));
    }
    return std::unexpected(VornError::other("unknown search dim type: " + type));
}

}  // namespace

Result<SearchSpace> search_space_from_py(py::handle dimensions) {
    if (!PyList_Check(dimensions.ptr())) raise_arg_type(dimensions, "search_space", "list");
    SearchSpace space;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dimensions.ptr()); ++i) {
        auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(dimensions.ptr(), i));
        VORN_TRY(SearchDimension dim, dimension_from_py(item));
        space.add(std::move(dim));
    }
    return space;
}

// Names must match exactly, in lower case. The seed is not passed on for a grid.
Result<SearchStrategy> strategy_from_name(std::string_view strategy, std::uint64_t n_trials,
                                          std::optional<std::uint64_t> seed) {
    if (strategy == "grid") return SearchStrategy::grid(n_trials);
    if (strategy == "random") return SearchStrategy::random(n_trials, seed);
    if (strategy == "bayesian") return SearchStrategy::bayesian(n_trials, seed);
    return std::unexpected(VornError::other("Unknown strategy: " + std::string(strategy) +
                                            ". Use 'grid', 'random', or 'bayesian'."));
}

std::vector<Objective> objectives_from_py(py::handle objectives,
                                          std::vector<std::pair<std::string, std::string>>& unusual) {
    // A str is itself a sequence, so without the first test "loss" would be read as four items and
    // the error would speak of "l".
    if (PyUnicode_Check(objectives.ptr()) || !PySequence_Check(objectives.ptr())) {
        raise_arg_type(objectives, "objectives", "a sequence of (name, direction) tuples");
    }
    PyObject* seq = objectives.ptr();
    const Py_ssize_t n = call_parking_at_exit([seq] { return PySequence_Size(seq); });
    if (n < 0) throw py::error_already_set();
    std::vector<Objective> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object pair = parked_new_ref([seq, i] { return PySequence_GetItem(seq, i); });
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) {
            raise_arg_type(pair, "objectives", "a (name, direction) tuple");
        }
        std::string name = arg_str(PyTuple_GET_ITEM(pair.ptr(), 0), "objectives");
        const std::string direction = arg_str(PyTuple_GET_ITEM(pair.ptr(), 1), "objectives");
        // Another direction is not refused here: it is noted for the caller and still passed to
        // from_direction as given. The name is copied because the next line moves it.
        if (direction != "minimize" && direction != "maximize") unusual.emplace_back(name, direction);
        out.push_back(Objective::from_direction(std::move(name), direction));
    }
    return out;
}

// Tries the closest JSON type first: str, bool, 64-bit integer, double, and last the text of
// str(). An error raised by one attempt is cleared before the next, so that it is not mistaken for
// a failure of that one.
wire::Json choice_to_json(py::handle choice) {
    PyObject* o = choice.ptr();
    if (PyUnicode_Check(o)) return wire::Json(choice.cast<std::string>());
    // Must come before the integer test, since bool is a subclass of int and True would be stored
    // as 1.
    if (PyBool_Check(o)) return wire::Json(o == Py_True);
    if (PyIndex_Check(o)) {
        int overflow = 0;
        py::object index = py::reinterpret_steal<py::object>(call_parking_at_exit([o] { return PyNumber_Index(o); }));
        if (index) {
            const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            // An integer beyond 64 bits is not cut short but falls through to the double: 2**70
            // sets overflow and is stored as about 1.18e21. One too large for a double as well,
            // such as 2**2000, ends as its decimal text.
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return wire::Json(static_cast<std::int64_t>(v));
        }
        PyErr_Clear();
    }
    const double d = call_parking_at_exit([o] { return PyFloat_AsDouble(o); });
    // JSON has no NaN or infinity, so these become null.
    if (!(d == -1.0 && PyErr_Occurred())) return std::isfinite(d) ? wire::Json(d) : wire::Json(nullptr);
    PyErr_Clear();
    // Reached by values that are not numbers, so None is stored as the string "None" and not as
    // null.
    return wire::Json(py_str(choice).cast<std::string>());
}

}  // namespace vorn::python
