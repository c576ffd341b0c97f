/*
 * Builds the two-variant union, Inline or Reference, under the caller's name and tag key; it is
 * returned by value, and output_delivery_union keeps its result in a static.
 */
#include "vorn/protocol/value_or_reference.hpp"

namespace vorn {

wire::Union<ValueOrReference> value_or_reference_union(std::string name, std::string tag_key) {
    using U = wire::Union<ValueOrReference>;
    return U::internal(std::move(name), std::move(tag_key), {
        U::with_fields<InlineValue>(wire::Record<InlineValue>("Inline", {wire::field("value", &InlineValue::value)})),
        U::with_fields<ValueReference>(
            wire::Record<ValueReference>("Reference", {wire::field("data_ref", &ValueReference::data_ref)})),
    });
}

}  // namespace vorn
