// vorn_records_tool: reads one worker record on stdin and writes it back out
// on stdout, so that tests can hold the job, stream and control records
// against independent peers (Python's json, the msgpack package). A reading
// error goes to stderr with exit status 1; a usage error exits with 2.
//
//   vorn_records_tool coordinator                 JSON text in, JSON text out
//   vorn_records_tool worker <json|doc|debug>     JSON text in
//   vorn_records_tool stream <msgpack|msgpack-keyed>   MessagePack in
//   vorn_records_tool plan|result|filter <json|msgpack> <json|msgpack|msgpack-keyed|doc|debug>
//                                                 read as a nested record is: from a parsed tree
//   vorn_records_tool job | capabilities | load  JSON in (parsed tree), JSON text out
//   vorn_records_tool base64-encode | base64-decode
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/protocol/capabilities.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/load_metrics.hpp"
#include "vorn/protocol/python_job.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/protocol/worker_to_coordinator.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace {

using vorn::wire::WireResult;

int usage() {
    std::cerr << "usage: vorn_records_tool coordinator | worker <json|doc|debug> | stream <msgpack|msgpack-keyed>\n"
                 "       vorn_records_tool plan|result|filter <json|msgpack> <json|msgpack|msgpack-keyed|doc|debug>\n"
                 "       vorn_records_tool job | capabilities | load | base64-encode | base64-decode\n";
    return 2;
}

int fail(const vorn::wire::WireError& e) {
    std::cerr << e.message() << "\n";
    return 1;
}

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void put(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), stdout);  // an empty buffer may have no storage
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

WireResult<vorn::wire::Content> tree(std::string_view how, const std::string& input) {
    if (how == "json") return vorn::wire::parse_content(input);
    return vorn::wire::parse_msgpack(as_bytes(input));
}

// Reads a nested record from a parsed tree and writes it in the form asked for.
template <typename T>
int nested(std::string_view in, std::string_view out, const std::string& input) {
    if (in != "json" && in != "msgpack") return usage();
    auto c = tree(in, input);
    if (!c) return fail(c.error());
    T v{};
    if (auto r = vorn::wire::Codec<T>::read(*c, v); !r) return fail(r.error());
    if (out == "json" || out == "debug") {
        std::string s;
        if (out == "json") vorn::wire::Codec<T>::write_json(s, v); else vorn::wire::Codec<T>::write_debug(s, v);
        put(s);
        return 0;
    }
    if (out == "doc") {
        if constexpr (requires { v.to_json_document(); }) {
            put(vorn::wire::to_text(v.to_json_document()));
            return 0;
        }
        return usage();
    }
    if (out != "msgpack" && out != "msgpack-keyed") return usage();
    vorn::wire::MsgPackWriter w(out == "msgpack" ? vorn::wire::MsgPackLayout::Compact : vorn::wire::MsgPackLayout::Keyed);
    vorn::wire::Codec<T>::write_msgpack(w, v);
    put(w.bytes());
    return 0;
}

int run(int argc, char** argv, const std::string& input) {
    if (argc < 2) return usage();
    const std::string_view mode = argv[1];
    const std::string_view a = argc > 2 ? argv[2] : "";
    const std::string_view b = argc > 3 ? argv[3] : "";
    if (mode == "coordinator") {
        auto m = vorn::CoordinatorToWorker::deserialize(input);
        if (!m) return fail(m.error());
        put(m->serialize());
        return 0;
    }
    if (mode == "worker") {
        auto m = vorn::WorkerToCoordinator::deserialize(input);
        if (!m) return fail(m.error());
        if (a == "json") put(m->serialize());
        else if (a == "doc") put(vorn::wire::to_text(m->to_json_document()));
        else if (a == "debug") put(m->fmt());
        else return usage();
        return 0;
    }
    if (mode == "stream") {
        auto m = vorn::StreamMessage::deserialize(as_bytes(input));
        if (!m) return fail(m.error());
        if (a == "msgpack") put(m->to_msgpack());
        else if (a == "msgpack-keyed") put(vorn::stream_message_union().to_msgpack(m->v, vorn::wire::MsgPackLayout::Keyed));
        else return usage();
        return 0;
    }
    if (mode == "plan") return nested<vorn::SerializedPlan>(a, b, input);
    if (mode == "result") return nested<vorn::PlanResult>(a, b, input);
    if (mode == "filter") return nested<vorn::SerializedFilter>(a, b, input);
    if (mode == "job") return nested<vorn::PythonPipelineJob>("json", "json", input);
    if (mode == "capabilities") return nested<vorn::Capabilities>("json", a.empty() ? "json" : a, input);
    if (mode == "load") return nested<vorn::LoadMetrics>("json", a.empty() ? "json" : a, input);
    if (mode == "base64-encode") {
        put(vorn::wire::base64_encode(as_bytes(input)));
        return 0;
    }
    if (mode == "base64-decode") {
        auto bytes = vorn::wire::base64_decode(input);
        if (!bytes) return fail(bytes.error());
        put(*bytes);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return run(argc, argv, input);
}
