#include "vorn/python/streamed_list.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "vorn/python/convert.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/gil.hpp"

namespace vorn::python {

void StreamedList::add(const Value& output) {
    if (!building_) return;
    if (!output.is_tensor()) {
        building_ = false;
        return;
    }
    const Tensor& t = output.as_tensor();
    const std::uint64_t row_length = t.shape.size() == 2 ? t.shape[1] : 0;
    if (list_ && (t.shape.size() != rank_ || row_length != row_length_)) {
        building_ = false;
        return;
    }
    GilGuard gil;
    if (!gil.ok()) {
        building_ = false;
        return;
    }
    PyResult<py::object> part = from_value(output);
    if (!part) {
        // The conversion of the joined result meets the same fault and reports it.
        building_ = false;
        return;
    }
    if (!list_) {
        list_ = std::move(*part);
        rank_ = t.shape.size();
        row_length_ = row_length;
    } else if (PyList_SetSlice(list_.ptr(), std::numeric_limits<Py_ssize_t>::max(),
                               std::numeric_limits<Py_ssize_t>::max(), part->ptr()) != 0) {
        PyErr_Clear();
        building_ = false;
        return;
    }
    values_ += t.values.size();
}

std::optional<py::object> StreamedList::take_for(const Value& joined) {
    if (!building_ || !list_ || !joined.is_tensor()) return std::nullopt;
    // Joined in the order the outputs were seen: the values seen are the
    // first ones of the result, and all of them when the counts agree (an
    // output never seen then held no values).
    const Tensor& t = joined.as_tensor();
    const std::uint64_t row_length = t.shape.size() == 2 ? t.shape[1] : 0;
    if (t.shape.size() != rank_ || row_length != row_length_ || t.values.size() != values_) return std::nullopt;
    return std::exchange(list_, py::object());
}

py::object StreamedList::result(client::StreamResult stream) {
    if (const Value* joined = std::get_if<Value>(&stream)) {
        if (std::optional<py::object> list = take_for(*joined)) return std::move(*list);
        return unwrap(from_value(*joined));
    }
    const std::vector<Value>& outputs = std::get<std::vector<Value>>(stream);
    py::list apart(static_cast<py::ssize_t>(outputs.size()));
    for (std::size_t i = 0; i < outputs.size(); ++i) apart[i] = unwrap(from_value(outputs[i]));
    return apart;
}

}  // namespace vorn::python
