/*
 * Converts execution plans to and from JSON and MessagePack, and to debug text. A single union
 * description lists the plan's variants with their fields, and every form is written and read
 * through it. Nested plans come back to the same union through the codecs for boxed plans and
 * branch arms, so the recursion follows the depth of the plan. Reading whole documents first
 * parses them into a generic content tree and then decodes that, while the text reader path
 * decodes straight from a JSON reader.
 */
#include "vorn/compiler/plan_wire.hpp"

#include "vorn/core/cache_key_wire.hpp"
#include "vorn/core/filter_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {

namespace {

using wire::Content;
using wire::JsonReader;
using wire::MsgPackWriter;
using wire::WireResult;
using wire::WireStatus;
using P = ExecutionPlan;

// Used both when an arm is not an array and when it has fewer than two elements, so both readers
// report these cases in the same words.
constexpr std::string_view kArmExpecting = "a tuple of size 2";

// Lets record fields hold a boxed plan by forwarding to the plan's own codec. The box does not
// appear in the output. Reading decodes into the plan the box already holds, so the box must not
// be empty at that point.
struct BoxedPlanCodec {
    static void write_json(std::string& out, const Box<P>& p) { write_plan_json(out, *p); }
    static void write_msgpack(MsgPackWriter& w, const Box<P>& p) { write_plan_msgpack(w, *p); }
    static WireStatus read(const Content& c, Box<P>& p) { return wire::Codec<P>::read(c, *p); }
    static WireStatus read_text(JsonReader& r, Box<P>& p) { return wire::Codec<P>::read_text(r, *p); }
    static void write_debug(std::string& out, const Box<P>& p) { wire::Codec<P>::write_debug(out, *p); }
};

// A branch arm is a pair: [name, plan].
struct ArmCodec {
    // The name is written as a JSON string with the plan directly after it, so an arm "yes" begins
    // ["yes", and ends with the closing bracket.
    static void write_json(std::string& out, const P::Arm& a) {
        out.push_back('[');
        wire::write_string(out, a.name);
        out.push_back(',');
        write_plan_json(out, *a.plan);
        out.push_back(']');
    }
    static void write_msgpack(MsgPackWriter& w, const P::Arm& a) {
        // The header announces exactly two elements, so the name and the plan must both follow, in
        // this order.
        w.array_header(2);
        w.str(a.name);
        write_plan_msgpack(w, *a.plan);
    }
    static WireStatus read(const Content& c, P::Arm& a) {
        if (!c.is_seq()) return std::unexpected(wire::invalid_type(c.describe(), kArmExpecting));
        const wire::ContentSeq& elems = c.as_seq();
        // Elements are read in order, so a bad name is reported before a short pair.
        if (elems.empty()) return std::unexpected(wire::invalid_length(0, kArmExpecting));
        WIRE_TRY(a.name, wire::read_string(elems[0]));
        if (elems.size() < 2) return std::unexpected(wire::invalid_length(1, kArmExpecting));
        WIRE_CHECK(wire::Codec<P>::read(elems[1], *a.plan));
        // Surplus elements are reported only after the name and plan have been read, so an error
        // inside either of them comes first. An array of 3 is reported with length 3 against an
        // expected 2.
        if (elems.size() > 2) {
            return std::unexpected(wire::invalid_length(elems.size(), wire::elements_in_sequence(2)));
        }
        return {};
    }
    // Streaming counterpart of read(): it takes the elements as they arrive and never knows the
    // array's length in advance.
    static WireStatus read_text(JsonReader& r, P::Arm& a) {
        WIRE_CHECK(r.begin_array(kArmExpecting));
        // The lambda catches the early returns of the macros inside it. An error thus lands in
        // body and still passes through end_array, instead of leaving this function with the array
        // unfinished.
        WireStatus body = [&]() -> WireStatus {
            WIRE_TRY(bool has_name, r.next_element());
            if (!has_name) return std::unexpected(wire::invalid_length(0, kArmExpecting));
            WIRE_TRY(a.name, r.read_string());
            WIRE_TRY(bool has_plan, r.next_element());
            if (!has_plan) return std::unexpected(wire::invalid_length(1, kArmExpecting));
            return wire::Codec<P>::read_text(r, *a.plan);
        }();
        return r.end_array(std::move(body));
    }
    // Debug text shows an arm as a tuple in round brackets, unlike the square brackets of its JSON
    // form.
    static void write_debug(std::string& out, const P::Arm& a) {
        out.push_back('(');
        wire::write_debug_string(out, a.name);
        out.append(", ");
        wire::Codec<P>::write_debug(out, *a.plan);
        out.push_back(')');
    }
};

using MaxIterationsCodec = wire::OptionalCodec<std::uint64_t, wire::UsizeCodec>;
using ArmsCodec = wire::ListCodec<P::Arm, ArmCodec>;

// Sequence and Parallel are described by their child list alone, without a field name, while the
// other variants with content are records with named fields. Changing a name or the order here
// changes the wire format, so plans already stored would no longer read back the same.
wire::Union<P::Variant> build_union() {
    using U = wire::Union<P::Variant>;
    using wire::field;
    using wire::Record;
    // Declaration order is the variant index of both forms and the order of
    // the names in the unknown-variant text.
    return U::external(
        "ExecutionPlan",
        {
            U::newtype<P::Sequence>("Sequence", &P::Sequence::steps),
            U::newtype<P::Parallel>("Parallel", &P::Parallel::branches),
            U::with_fields<P::Execute>(Record<P::Execute>("Execute", {field("node_id", &P::Execute::node_id)})),
            U::with_fields<P::Cached>(Record<P::Cached>(
                "Cached", {field("node_id", &P::Cached::node_id), field("key", &P::Cached::key)})),
            U::with_fields<P::Loop>(Record<P::Loop>(
                "Loop", {field("node_id", &P::Loop::node_id), field<BoxedPlanCodec>("body", &P::Loop::body),
                         field<MaxIterationsCodec>("max_iterations", &P::Loop::max_iterations)})),
            U::with_fields<P::Branch>(Record<P::Branch>(
                "Branch", {field("node_id", &P::Branch::node_id), field<ArmsCodec>("arms", &P::Branch::arms)})),
            U::with_fields<P::Remote>(Record<P::Remote>(
                "Remote", {field("node_id", &P::Remote::node_id), field("target", &P::Remote::target),
                           field<BoxedPlanCodec>("plan", &P::Remote::plan)})),
            U::with_fields<P::Composite>(
                Record<P::Composite>("Composite", {field("node_ids", &P::Composite::node_ids)})),
            U::unit<P::Empty>("Empty"),
        });
}

}  // namespace

const wire::Union<ExecutionPlan::Variant>& execution_plan_union() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. The language makes this initialisation happen once even when several threads
    // arrive together.
    static const wire::Union<ExecutionPlan::Variant> u = build_union();
    return u;
}

void write_plan_json(std::string& out, const ExecutionPlan& plan) { execution_plan_union().write_json(out, plan.v); }

void write_plan_msgpack(wire::MsgPackWriter& w, const ExecutionPlan& plan) {
    execution_plan_union().write_msgpack(w, plan.v);
}

// Shared last stage of both document readers below, so JSON and MessagePack plans go through the
// same decoding once parsed.
wire::WireResult<ExecutionPlan> plan_from_content(const wire::Content& c) {
    ExecutionPlan p;
    WIRE_CHECK(wire::Codec<ExecutionPlan>::read(c, p));
    return p;
}

std::string plan_to_json(const ExecutionPlan& plan) {
    std::string out;
    write_plan_json(out, plan);
    return out;
}

// The layout is fixed when the writer is created and so applies to the whole plan, nested plans
// included.
std::vector<std::uint8_t> plan_to_msgpack(const ExecutionPlan& plan, wire::MsgPackLayout layout) {
    wire::MsgPackWriter w(layout);
    write_plan_msgpack(w, plan);
    return w.take();
}

// A syntax error returns from the parse step, before any plan is decoded.
wire::WireResult<ExecutionPlan> plan_from_json(std::string_view text) {
    WIRE_TRY(wire::Content c, wire::parse_content(text));
    return plan_from_content(c);
}

wire::WireResult<ExecutionPlan> plan_from_msgpack(std::span<const std::uint8_t> bytes) {
    WIRE_TRY(wire::Content c, wire::parse_msgpack(bytes));
    return plan_from_content(c);
}

}  // namespace vorn

namespace vorn::wire {

// Decodes only the variant, which is the plan's whole content here. Boxed plans and arms call back
// into this function for their inner plans.
WireStatus Codec<ExecutionPlan>::read(const Content& c, ExecutionPlan& p) {
    WIRE_TRY(p.v, execution_plan_union().read(c));
    return {};
}

WireStatus Codec<ExecutionPlan>::read_text(JsonReader& r, ExecutionPlan& p) {
    WIRE_TRY(p.v, execution_plan_union().read_text(r));
    return {};
}

void Codec<ExecutionPlan>::write_debug(std::string& out, const ExecutionPlan& p) {
    execution_plan_union().write_debug(out, p.v);
}

}  // namespace vorn::wire
