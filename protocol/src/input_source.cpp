#include "vorn/protocol/input_source.hpp"

#include "vorn/wire/log.hpp"

namespace vorn {

const wire::Union<InputSource::Variant>& input_source_union() {
    static const wire::Union<InputSource::Variant> u = value_or_reference_union("InputSource", "source");
    return u;
}

Result<Value> InputSource::resolve(const DataStore* shared, const DataStore& local) const {
    if (const auto* in = std::get_if<Inline>(&v)) return in->value.clone();
    const DataRef& ref = std::get<Reference>(v).data_ref;
    if (shared) {
        // A failure here is not the end: the local store may still hold it.
        if (auto got = shared->get(ref)) return std::move(*got);
    }
    auto got = local.get(ref);
    if (got) return std::move(*got);
    std::string message(kResolveFailedPrefix);
    message.append(got.error().message());
    wire::log_event(wire::LogLevel::Warn, kProtocolLogTarget, message);
    // The plan is refused rather than run on nothing: its sender learns why.
    return std::unexpected(VornError::other(std::move(message)));
}

}  // namespace vorn
