// vorn_wire_tool: reads one document on stdin, writes its re-encoding on
// stdout, so that tests can hold our wire forms against independent peers
// (Python's json, the msgpack package). A decode error goes to stderr with
// exit status 1; a usage error exits with 2.
//
//   vorn_wire_tool value <in> <out>       in:  json | json-tree | msgpack | msgpack-tree
//                                         out: json | doc | msgpack | msgpack-keyed | debug
//   vorn_wire_tool metric | metrics | plan-summary      JSON in, JSON text out
//   vorn_wire_tool cache-key <out> | remote-target <out>  JSON in; out: json | msgpack
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/cache_key_wire.hpp"
#include "vorn/core/filter_wire.hpp"
#include "vorn/core/metric_record_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace {

using vorn::wire::WireResult;

int usage() {
    std::cerr << "usage: vorn_wire_tool value <json|json-tree|msgpack|msgpack-tree> <json|doc|msgpack|msgpack-keyed|debug>\n"
                 "       vorn_wire_tool metric | metrics | plan-summary\n"
                 "       vorn_wire_tool cache-key <json|msgpack> | remote-target <json|msgpack>\n";
    return 2;
}

int fail(const vorn::wire::WireError& e) {
    std::cerr << e.message() << "\n";
    return 1;
}

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void put(std::span<const std::uint8_t> b) { std::fwrite(b.data(), 1, b.size(), stdout); }

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

WireResult<vorn::Value> read_value(std::string_view how, const std::string& input) {
    if (how == "json") return vorn::value_from_json_text(input);
    if (how == "json-tree") {
        WIRE_TRY(auto tree, vorn::wire::parse_content(input));
        return vorn::value_from_content(tree);
    }
    if (how == "msgpack") return vorn::value_from_msgpack(as_bytes(input));
    WIRE_TRY(auto tree, vorn::wire::parse_msgpack(as_bytes(input)));
    return vorn::value_from_content(tree);
}

int value_mode(std::string_view in, std::string_view out, const std::string& input) {
    if (in != "json" && in != "json-tree" && in != "msgpack" && in != "msgpack-tree") return usage();
    auto v = read_value(in, input);
    if (!v) return fail(v.error());
    if (out == "json") {
        put(vorn::value_to_json_text(*v));
    } else if (out == "doc") {
        put(vorn::wire::to_text(vorn::value_to_json_document(*v)));
    } else if (out == "msgpack") {
        put(vorn::value_to_msgpack(*v));
    } else if (out == "msgpack-keyed") {
        put(vorn::value_to_msgpack(*v, vorn::wire::MsgPackLayout::Keyed));
    } else if (out == "debug") {
        std::string s;
        vorn::write_value_debug(s, *v);
        put(s);
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto mode = args[0];

    if (mode == "value") return args.size() == 3 ? value_mode(args[1], args[2], input) : usage();

    auto tree = vorn::wire::parse_content(input);
    if (!tree) return fail(tree.error());
    std::string text;
    if (mode == "metric") {
        auto m = vorn::metric_record_from_content(*tree);
        if (!m) return fail(m.error());
        vorn::write_metric_record_json(text, *m);
    } else if (mode == "metrics") {
        auto list = vorn::metric_records_from_content(*tree);
        if (!list) return fail(list.error());
        vorn::write_metric_records_json(text, *list);
    } else if (mode == "plan-summary") {
        auto s = vorn::plan_summary_from_content(*tree);
        if (!s) return fail(s.error());
        vorn::write_plan_summary_json(text, *s);
    } else if ((mode == "cache-key" || mode == "remote-target") && args.size() == 2) {
        vorn::wire::MsgPackWriter w;
        if (mode == "cache-key") {
            auto key = vorn::cache_key_from_content(*tree);
            if (!key) return fail(key.error());
            vorn::write_cache_key_json(text, *key);
            vorn::write_cache_key_msgpack(w, *key);
        } else {
            auto target = vorn::remote_target_from_content(*tree);
            if (!target) return fail(target.error());
            vorn::write_remote_target_json(text, *target);
            vorn::write_remote_target_msgpack(w, *target);
        }
        if (args[1] == "msgpack") {
            put(w.bytes());
            return 0;
        }
        if (args[1] != "json") return usage();
    } else {
        return usage();
    }
    put(text);
    return 0;
}
