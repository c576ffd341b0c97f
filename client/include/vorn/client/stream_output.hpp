// The value a streamed forward returns: the outputs of its chunks in chunk
// order, then the stream's final output when there is one, put together so
// that a pipeline answering chunk by chunk with rows streams to the same value
// as its forward of the whole input. Outputs that no rule puts together stay
// apart, each the value its chunk gave, for the caller to hand back one by one
// as a forward would return each.
#pragma once

#include <variant>
#include <vector>

#include "vorn/core/value.hpp"

namespace vorn::client {

// One value when the outputs make one, else the outputs themselves in order.
using StreamResult = std::variant<Value, std::vector<Value>>;

// One value: none gives Empty; one gives itself; vectors, or tensors of one
// row width (the values in a row), each filling its rows, are joined along
// their rows. A tensor without rows joins with any other, whatever its width,
// and adds nothing; when every one is without rows the first is the result.
// Anything else (JSON values, tensors of other widths, a vector beside rows of
// one value, a mix) stays apart.
StreamResult join_stream_outputs(std::vector<Value> outputs);

}  // namespace vorn::client
