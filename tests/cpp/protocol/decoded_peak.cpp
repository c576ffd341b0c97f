#include "decoded_peak.hpp"

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "heap_count.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::test {

namespace {

// What the worker makes of a plan before its work runs, in the order it
// makes it (its own code is in host/ and server/, which these tests do not
// reach; the texts are written as it writes them, so they grow as its do):
// each sent filter's pickled bytes copied for the child and written again
// as Base64 in the child's LOAD line; each state copied for the run, a byte
// list written as Base64 in a SET_STATE line, and a state that is neither
// that nor a tensor written for the child in the first FORWARD line (as its
// JSON text, the line copied once as the child's command; a tensor goes as
// its floats' bytes, as the input does, which is the work itself). The
// library's own copies are bounded apart from the budget and are left out.
void make_what_the_worker_makes(const SerializedPlan& plan) {
    std::vector<std::vector<std::uint8_t>> for_child;
    for (const SerializedFilter& f : plan.filters) for_child.push_back(f.pickled_filter);
    {
        std::string load = R"({"cmd":"LOAD","filters":[)";
        for (const SerializedFilter& f : plan.filters) {
            load += R"({"id":)";
            wire::write_string(load, f.node_id);
            load += R"(,"pickle_b64":")";
            wire::base64_encode_to(load, f.pickled_filter);
            load += R"(","trainable":false})";
        }
        load += "]}";
        load += '\n';
    }
    std::vector<Value> run_states;
    for (const SerializedFilter& f : plan.filters) {
        if (!f.state) continue;
        run_states.push_back(f.state->clone());
        if (f.state->is_bytes()) {
            std::string line = R"({"cmd":"SET_STATE","node_id":)";
            wire::write_string(line, f.node_id);
            line += R"(,"state_b64":")";
            wire::base64_encode_to(line, f.state->as_bytes());
            line += "\"}";
            line += '\n';
        }
    }
    for (const SerializedFilter& f : plan.filters) {
        if (!f.state || f.state->is_bytes() || f.state->is_tensor()) continue;
        std::string head;
        {
            // The command's JSON, then its line with the attachment's head.
            std::string json = R"({"cmd":"FORWARD","data":{"type":"F64","data":{"shape":[1],"at":0}},"node_id":)";
            wire::write_string(json, f.node_id);
            json += R"(,"state":)";
            write_value_json(json, *f.state);
            json += "}";
            head.reserve(json.size() + 40);
            head += R"({"attached":8,)";
            head.append(json, 1);
            head += '\n';
        }
        std::string line;
        line.reserve(head.size() + 8);
        line += head;
        line.append(8, '\0');
    }
}

}  // namespace

// A chunk's value that is no tensor is written as text for the stream's
// child while the frame's bytes are held; a plan's filters and states are
// made ready for the child once the frame's bytes are let go of (their
// room is the message's own).
std::uint64_t decoded_peak(const std::string& message, bool msgpack, std::string* error) {
    std::string bytes = message;
    HeapPeak peak;
    const SerializedPlan* plan = nullptr;
    std::optional<StreamMessage> stream;
    std::optional<CoordinatorToWorker> control;
    if (msgpack) {
        const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto m = StreamMessage::deserialize(data);
        if (!m) *error = m.error().message();
        if (auto* c = m ? std::get_if<StreamMessage::ChunkData>(&m->v) : nullptr; c && !c->value.is_tensor()) {
            c->value.keep_json_text(std::make_shared<const std::string>(value_to_json_text(c->value)));
        }
        if (m) stream = std::move(*m);
        if (auto* b = stream ? std::get_if<StreamMessage::StreamBegin>(&stream->v) : nullptr) plan = &*b->plan;
    } else {
        auto m = CoordinatorToWorker::deserialize(bytes);
        if (!m) *error = m.error().message();
        if (m) control = std::move(*m);
        if (auto* a = control ? std::get_if<CoordinatorToWorker::AssignPlan>(&control->v) : nullptr) plan = &a->plan;
    }
    std::string().swap(bytes);
    if (plan) make_what_the_worker_makes(*plan);
    return peak.growth();
}

}  // namespace vorn::test
