// InputSource: how a plan's input travels: inside the message (Inline) or in
// a data store named by a reference (Reference). Tagged by "source":
// {"source":"Inline","value":{..}} / ["Inline", value].
//
// `resolve` turns it into the value the plan runs on. A reference is read
// from the shared store when one is given and else (or when that fails) from
// the worker's local store. Unlike a silent fallback to the empty value, a
// reference that neither store can read is an error: a plan must not run on
// nothing and report success.
#pragma once

#include "vorn/core/error.hpp"
#include "vorn/core/store/data_store.hpp"
#include "vorn/core/value.hpp"
#include "vorn/protocol/value_or_reference.hpp"
#include "vorn/protocol/wire_support.hpp"

namespace vorn {

// The log target and message of a reference that could not be resolved.
inline constexpr std::string_view kProtocolLogTarget = "vornify_worker::protocol";
inline constexpr std::string_view kResolveFailedPrefix = "Failed to resolve DataRef: ";

struct InputSource {
    using Inline = InlineValue;
    using Reference = ValueReference;
    using Variant = ValueOrReference;

    Variant v = Inline{};

    static InputSource inline_value(Value value) { return InputSource{Inline{std::move(value)}}; }
    static InputSource reference(DataRef ref) { return InputSource{Reference{std::move(ref)}}; }

    // Inline: a copy of the value. Reference: the shared store's value, else
    // the local store's; when the local store fails too, one warning and the
    // error, both "Failed to resolve DataRef: {local store's error}".
    Result<Value> resolve(const DataStore* shared, const DataStore& local) const;

    friend bool operator==(const InputSource&, const InputSource&) = default;
};

const wire::Union<InputSource::Variant>& input_source_union();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::InputSource>
    : vorn::protocol::WrappedUnionCodec<vorn::InputSource, vorn::input_source_union> {};
