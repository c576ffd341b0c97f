// The plan's two wire forms. JSON: a variant without fields is its name as a
// string ("Empty"), any other a one-member object from its name to its content
// ({"Execute":{"node_id":"a"}}). MessagePack: the same shape, with the fields
// of a variant as an array (compact, what every writer uses) or a map from
// field name to value (keyed); readers take both. Plans are read from an
// already parsed tree (the enclosing message is parsed whole first), so the
// reader's texts carry no position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/wire/content.hpp"
#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

// The one declaration both forms are derived from.
const wire::Union<ExecutionPlan::Variant>& execution_plan_union();

// Appends the compact JSON text of a plan.
void write_plan_json(std::string& out, const ExecutionPlan& plan);
// Appends the MessagePack form the writer's layout selects.
void write_plan_msgpack(wire::MsgPackWriter& w, const ExecutionPlan& plan);
// Reads one plan node of a parsed tree (JSON or MessagePack alike).
wire::WireResult<ExecutionPlan> plan_from_content(const wire::Content& c);

// Whole documents. The readers parse the whole input into a tree first, then
// read the plan from it, as the readers of the enclosing messages do.
std::string plan_to_json(const ExecutionPlan& plan);
std::vector<std::uint8_t> plan_to_msgpack(const ExecutionPlan& plan,
                                          wire::MsgPackLayout layout = wire::MsgPackLayout::Compact);
wire::WireResult<ExecutionPlan> plan_from_json(std::string_view text);
wire::WireResult<ExecutionPlan> plan_from_msgpack(std::span<const std::uint8_t> bytes);

}  // namespace vorn

namespace vorn::wire {

// Lets records hold a plan (the serialized plan of a worker job).
template <>
struct Codec<ExecutionPlan> {
    static void write_json(std::string& out, const ExecutionPlan& p) { write_plan_json(out, p); }
    static void write_msgpack(MsgPackWriter& w, const ExecutionPlan& p) { write_plan_msgpack(w, p); }
    static WireStatus read(const Content& c, ExecutionPlan& p);
    static WireStatus read_text(JsonReader& r, ExecutionPlan& p);
    static void write_debug(std::string& out, const ExecutionPlan& p);
};

}  // namespace vorn::wire
