/*
 * Writes an inline value or a reference, tagged under "delivery", as debug text or as a JSON
 * document parsed back from the union's own text.
 */
#include "vorn/protocol/output_delivery.hpp"


namespace vorn {

const wire::Union<OutputDelivery::Variant>& output_delivery_union() {
    static const wire::Union<OutputDelivery::Variant> u = value_or_reference_union("OutputDelivery", "delivery");
    return u;
}

wire::Json OutputDelivery::to_json_document() const {
    return protocol::document_from_text(output_delivery_union().to_json(v));
}

std::string OutputDelivery::debug() const { return output_delivery_union().debug(v); }

}  // namespace vorn
