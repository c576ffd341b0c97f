// The Python list a streamed forward returns, built from the stream's outputs
// while the stream runs: making a million Python floats takes as long as a
// good part of the stream, and done chunk by chunk it overlaps the worker's
// work instead of following it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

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
    // The list built when it is what the conversion of `joined` (the stream's
    // result) gives, else none (nothing built, or something else joined).
    // With the lock held.
    std::optional<pybind11::object> take_for(const Value& joined);

private:
    pybind11::object list_;
    bool building_ = true;
    std::size_t rank_ = 0;
    std::uint64_t row_length_ = 0;  // of a two-dimensional tensor
    std::size_t values_ = 0;
};

}  // namespace vorn::python
