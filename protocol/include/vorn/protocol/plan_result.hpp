// PlanResult: the outcome of one plan run on a worker: the output with the
// run time and the fitted states, or the error text with the run time until
// the failure. Tagged by "status":
// {"status":"Success","output":{..},"duration_ms":12,"states":{..}} /
// {"status":"Failed","error":"..","duration_ms":0}.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/output_delivery.hpp"
#include "vorn/wire/json.hpp"

namespace vorn {

inline constexpr std::string_view kUnknownStreamId = "unknown stream_id";

struct PlanResult {
    struct Success {
        OutputDelivery output;
        std::uint64_t duration_ms = 0;
        std::map<std::string, Value> states;  // defaulted: empty; node id to fitted state
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Failed {
        std::string error;
        std::uint64_t duration_ms = 0;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using Variant = std::variant<Success, Failed>;

    Variant v = Failed{};

    static PlanResult success(OutputDelivery output, std::uint64_t duration_ms, std::map<std::string, Value> states = {}) {
        return PlanResult{Success{std::move(output), duration_ms, std::move(states)}};
    }
    static PlanResult failed(std::string error, std::uint64_t duration_ms) {
        return PlanResult{Failed{std::move(error), duration_ms}};
    }
    bool is_success() const { return std::holds_alternative<Success>(v); }
    const Success* as_success() const { return std::get_if<Success>(&v); }
    const Failed* as_failed() const { return std::get_if<Failed>(&v); }

    // The same members in a document (keys sorted once written).
    wire::Json to_json_document() const;
    // Failed { error: "unknown stream_id", duration_ms: 0 }
    std::string debug() const;

    friend bool operator==(const PlanResult&, const PlanResult&) = default;
};

const wire::Union<PlanResult::Variant>& plan_result_union();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::PlanResult>
    : vorn::protocol::WrappedUnionCodec<vorn::PlanResult, vorn::plan_result_union> {};
