/*
 * Describes the two forms of OutputDelivery in one shared union, which both the JSON document and
 * the debug text are drawn from.
 */
#include "vorn/worker/output_delivery.hpp"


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
    // The document is made from the union's own JSON text, so the keys are spelled out only in the
    // union above.
    return worker::document_from_text(output_delivery_union().to_json(v));
}

std::string OutputDelivery::debug() const { return output_delivery_union().debug(v); }

}  // namespace vorn
