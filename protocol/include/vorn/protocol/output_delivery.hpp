// OutputDelivery: how a successful plan's output travels: inside the message
// (Inline) or in the worker's local store named by a reference (Reference).
// Tagged by "delivery": {"delivery":"Inline","value":{..}} / ["Inline", value].
#pragma once

#include <cstdint>
#include <string>

#include "vorn/core/value.hpp"
#include "vorn/protocol/value_or_reference.hpp"
#include "vorn/protocol/wire_support.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

// A value whose compact JSON text is this long or longer travels by
// reference (an input uploaded first, an output left in the worker's store).
inline constexpr std::uint64_t kInlineLimitBytes = 10'485'760;
constexpr bool travels_inline(std::uint64_t compact_json_bytes) { return compact_json_bytes < kInlineLimitBytes; }

struct OutputDelivery {
    using Inline = InlineValue;
    using Reference = ValueReference;
    using Variant = ValueOrReference;

    Variant v = Inline{};

    static OutputDelivery inline_value(Value value) { return OutputDelivery{Inline{std::move(value)}}; }
    static OutputDelivery reference(DataRef ref) { return OutputDelivery{Reference{std::move(ref)}}; }

    // The same members as the text form, in a document (keys sorted).
    wire::Json to_json_document() const;
    // Inline { value: .. } / Reference { data_ref: .. }
    std::string debug() const;

    friend bool operator==(const OutputDelivery&, const OutputDelivery&) = default;
};

const wire::Union<OutputDelivery::Variant>& output_delivery_union();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::OutputDelivery>
    : vorn::protocol::WrappedUnionCodec<vorn::OutputDelivery, vorn::output_delivery_union> {};
