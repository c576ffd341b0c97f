#include "vorn/worker/output_delivery.hpp"

#include "vorn/core/value_json.hpp"

namespace vorn {

const wire::Union<OutputDelivery::Variant>& output_delivery_union() {
    using U = wire::Union<OutputDelivery::Variant>;
    using Inline = OutputDelivery::Inline;
    using Reference = OutputDelivery::Reference;
    static const U u = U::internal("OutputDelivery", "delivery", {
        U::with_fields<Inline>(wire::Record<Inline>("Inline", {wire::field("value", &Inline::value)})),
        U::with_fields<Reference>(wire::Record<Reference>("Reference", {wire::field("data_ref", &Reference::data_ref)})),
    });
    return u;
}

wire::Json OutputDelivery::to_json_document() const {
    wire::JsonObject o;
    if (const auto* in = std::get_if<Inline>(&v)) {
        o.set("delivery", "Inline");
        o.set("value", value_to_json_document(in->value));
    } else {
        o.set("delivery", "Reference");
        o.set("data_ref", data_ref_to_json_document(std::get<Reference>(v).data_ref));
    }
    return o;
}

std::string OutputDelivery::debug() const { return output_delivery_union().debug(v); }

}  // namespace vorn
