// What a streamed forward returns in Python. Joined tensors become one list,
// built from the stream's outputs while the stream runs: making a million
// Python floats takes as long as a good part of the stream, and done chunk by
// chunk it overlaps the worker's work instead of following it. Outputs that
// stay apart become a list of each as a forward would return it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "vorn/client/stream_output.hpp"
#include "vorn/core/value.hpp"

namespace vorn::python {

class StreamedList {
public:
    // An output, in the order of the joined result (see
    // client::StreamOutputSeen); called with the interpreter lock released,
    // it takes the lock to convert the output. Only tensors of one rank (and,
    // in two dimensions, one row length) are built: their lists joined are the
    // list of their tensors joined. Anything else stops the building.
    void add(const Value& output);
    // The stream's result as a Python value, with the lock held: a joined
    // value converted (the list built, when it is that conversion), or a list
    // of the outputs kept apart, each converted as a forward's output is.
    // Raises what the conversion raises.
    pybind11::object result(client::StreamResult stream);

private:
    // The list built when it is what the conversion of `joined` gives, else
    // none (nothing built, or something else joined).
    std::optional<pybind11::object> take_for(const Value& joined);

    pybind11::object list_;
    bool building_ = true;
    std::size_t rank_ = 0;
    std::uint64_t row_length_ = 0;  // of a two-dimensional tensor
    std::size_t values_ = 0;
};

}  // namespace vorn::python
