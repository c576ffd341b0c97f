/*
 * Declares the wire form of the choice between fitting and running forward; the debug text comes
 * from the same union.
 */
#include "vorn/protocol/execution_mode.hpp"

namespace vorn {

const wire::Union<ExecutionMode::Variant>& execution_mode_union() {
    using U = wire::Union<ExecutionMode::Variant>;
    using Fit = ExecutionMode::Fit;
    // A message may leave out batch_size; when present it is read through the usize codec.
    static const U u = U::external("ExecutionMode", {
        U::with_fields<Fit>(wire::Record<Fit>("Fit", {
            wire::field("y", &Fit::y),
            wire::defaulted<wire::OptionalCodec<std::uint64_t, wire::UsizeCodec>>("batch_size", &Fit::batch_size),
        })),
        U::unit<ExecutionMode::Forward>("Forward"),
    });
    return u;
}

std::string ExecutionMode::debug() const { return execution_mode_union().debug(v); }

}  // namespace vorn
