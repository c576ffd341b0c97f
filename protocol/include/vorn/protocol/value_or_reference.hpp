// ValueOrReference: a value that travels either inside the message (Inline)
// or in a data store named by a reference (Reference). A plan's input and its
// output both travel so; each names its own union and tag key, under which
// the two variants have the same records: Inline {"value"} and Reference
// {"data_ref"}.
#pragma once

#include <string>
#include <variant>

#include "vorn/core/store/data_ref.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

struct InlineValue {
    Value value;
    friend bool operator==(const InlineValue&, const InlineValue&) = default;
};

struct ValueReference {
    DataRef data_ref;
    friend bool operator==(const ValueReference&, const ValueReference&) = default;
};

using ValueOrReference = std::variant<InlineValue, ValueReference>;

// The union tagged by its own key `tag_key`, named `name` in its errors:
// {tag_key:"Inline","value":..} / ["Inline", value], and the same for
// "Reference" with "data_ref".
wire::Union<ValueOrReference> value_or_reference_union(std::string name, std::string tag_key);

}  // namespace vorn
