// SerializedFilter: one graph node's filter as a worker receives it: the node
// id, the filter pickled by value (Base64 text on the wire, in both forms),
// its fitted state if any, the packages its code needs and whether it fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

struct SerializedFilter {
    std::string node_id;
    std::vector<std::uint8_t> pickled_filter;
    std::optional<Value> state;
    std::vector<std::string> requirements;  // defaulted: empty
    bool trainable = false;                 // defaulted: false

    friend bool operator==(const SerializedFilter&, const SerializedFilter&) = default;
};

const wire::Record<SerializedFilter>& serialized_filter_record();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::SerializedFilter>
    : vorn::wire::RecordCodec<vorn::SerializedFilter, vorn::serialized_filter_record> {};
