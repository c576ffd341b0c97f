// ExecutionMode: what a worker does with a plan: fit its filters on the input
// (with optional labels and an optional batch size) or run it forward, the
// default. Tagged from outside: "Forward" or {"Fit":{"y":..,"batch_size":..}};
// in MessagePack "Forward" or {"Fit":[y, batch_size]}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/wire_support.hpp"

namespace vorn {

struct ExecutionMode {
    struct Fit {
        std::optional<Value> y;                    // the labels
        std::optional<std::uint64_t> batch_size;   // rows per batch; none: one plain fit
        friend bool operator==(const Fit&, const Fit&) = default;
    };
    struct Forward {
        friend bool operator==(const Forward&, const Forward&) = default;
    };
    using Variant = std::variant<Fit, Forward>;

    Variant v = Forward{};

    static ExecutionMode forward() { return {}; }
    static ExecutionMode fit(std::optional<Value> y = std::nullopt, std::optional<std::uint64_t> batch_size = std::nullopt) {
        return ExecutionMode{Fit{std::move(y), batch_size}};
    }
    bool is_fit() const { return std::holds_alternative<Fit>(v); }
    const Fit* as_fit() const { return std::get_if<Fit>(&v); }

    // Forward, or Fit { y: None, batch_size: Some(256) }.
    std::string debug() const;

    friend bool operator==(const ExecutionMode&, const ExecutionMode&) = default;
};

const wire::Union<ExecutionMode::Variant>& execution_mode_union();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::ExecutionMode>
    : vorn::protocol::WrappedUnionCodec<vorn::ExecutionMode, vorn::execution_mode_union> {};
