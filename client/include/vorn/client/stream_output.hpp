// The value a streamed forward returns: the outputs of its chunks in chunk
// order, then the stream's final output when there is one, put together so
// that a pipeline answering chunk by chunk streams to the same value as its
// forward of the whole input.
#pragma once

#include <vector>

#include "vorn/core/value.hpp"

namespace vorn::client {

// None: Empty. One: itself. Tensors of one row width (a 1-D tensor has width
// 1): joined along their rows. JSON values: one JSON array of their data. Any
// other mix: one JSON array of the outputs' value forms.
Value join_stream_outputs(std::vector<Value> outputs);

}  // namespace vorn::client
