/*
 * Holds the wire record of a filter; pickled_filter goes through the Base64 codec, as raw bytes
 * have no JSON form, while requirements and trainable are declared defaulted.
 */
#include "vorn/protocol/serialized_filter.hpp"

#include "vorn/wire/base64.hpp"

namespace vorn {

const wire::Record<SerializedFilter>& serialized_filter_record() {
    using F = SerializedFilter;
    static const wire::Record<F> r("SerializedFilter", {
        wire::field("node_id", &F::node_id),
        wire::field<wire::Base64BytesCodec>("pickled_filter", &F::pickled_filter),
        wire::field("state", &F::state),
        wire::defaulted("requirements", &F::requirements),
        wire::defaulted("trainable", &F::trainable),
    });
    return r;
}

}  // namespace vorn
