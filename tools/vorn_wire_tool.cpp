// vorn_wire_tool: reads one document on stdin, writes its re-encoding on
// stdout, so that tests can hold our wire forms against independent peers
// (Python's json, the msgpack package). A decode error goes to stderr with
// exit status 1; a usage error exits with 2.
//
//   vorn_wire_tool value <in> <out>       in:  json | json-tree | msgpack | msgpack-tree
//                                         out: json | doc | msgpack | msgpack-keyed | debug
//   vorn_wire_tool metric | metrics | plan-summary      JSON in, JSON text out
//   vorn_wire_tool cache-key <out> [in] | remote-target <out> [in]
//                                         out: json | msgpack | doc | debug
//                                         in:  json (parsed first, the default) | json-text | msgpack-tree
//   vorn_wire_tool cache-tier [in] | filter-kind [in]     in: json | json-text; JSON text out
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

// Returns the exit status instead of exiting, so a mode can refuse its arguments with `return
// usage()`. The text goes to stderr because stdout carries only the re-encoded document.
int usage() {
    std::cerr << "usage: vorn_wire_tool value <json|json-tree|msgpack|msgpack-tree> <json|doc|msgpack|msgpack-keyed|debug>\n"
                 "       vorn_wire_tool metric | metrics | plan-summary\n"
                 "       vorn_wire_tool cache-key|remote-target <json|msgpack|doc|debug> [json|json-text|msgpack-tree]\n"
                 "       vorn_wire_tool cache-tier|filter-kind [json|json-text]\n";
    return 2;
}

// The counterpart of usage() for input that does not decode: it prints the error's own message and
// yields 1, which each mode hands back through main.
int fail(const vorn::wire::WireError& e) {
    std::cerr << e.message() << "\n";
    return 1;
}

// Both overloads write by explicit length, so zero bytes inside MessagePack do not cut the output
// short, and no newline is added that a peer's decoder would have to skip.
void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void put(std::span<const std::uint8_t> b) { std::fwrite(b.data(), 1, b.size(), stdout); }

// The span borrows the string's storage, so `s` must outlive it and stay unchanged. Here it always
// views main's `input`, which lives until the program returns.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The plain forms decode straight into a Value, while the "-tree" forms build buffered content
// first and convert that, so tests can compare both paths on the same input. Any name not matched
// earlier is read as msgpack-tree, so the caller must check `how` beforehand.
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

// The input name is checked first because read_value would take an unknown one for msgpack-tree.
// The output name is looked at only after decoding, so with malformed input the decode error and
// status 1 come first.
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

// Reads one T through `in`: "json" parses the text into content first (as
// records do), "json-text" reads straight from the text (errors with their
// position), "msgpack-tree" decodes MessagePack into content first.
template <typename T>
WireResult<T> read_via(std::string_view in, const std::string& input) {
    using Codec = vorn::wire::Codec<T>;
    // Value-initialized, then filled in place by the codec. If a check below fails, only the error
    // is returned and a half-filled `out` is dropped.
    T out{};
    if (in == "json-text") {
        vorn::wire::JsonReader r(input);
        WIRE_CHECK(Codec::read_text(r, out));
        // The codec reads a single value, so the reader's end is checked separately, and an error
        // there fails the whole read even though `out` is already filled.
        WIRE_CHECK(r.end());
        return out;
    }
    // Every name other than msgpack-tree is parsed as JSON here, so callers check the name before
    // they call.
    auto tree = in == "msgpack-tree" ? vorn::wire::parse_msgpack(as_bytes(input)) : vorn::wire::parse_content(input);
    // The tree's result and this function's result hold different types, so the error is wrapped
    // anew rather than returned as it is.
    if (!tree) return std::unexpected(tree.error());
    WIRE_CHECK(Codec::read(*tree, out));
    return out;
}

// Lists the names read_via tells apart; key_mode and target_mode call it first.
bool known_input(std::string_view in) { return in == "json" || in == "json-text" || in == "msgpack-tree"; }

int key_mode(std::string_view out, std::string_view in, const std::string& input) {
    if (!known_input(in)) return usage();
    auto key = read_via<vorn::CacheKey>(in, input);
    if (!key) return fail(key.error());
    std::string text;
    vorn::wire::MsgPackWriter w;
    if (out == "json") {
        vorn::write_cache_key_json(text, *key);
    } else if (out == "doc") {
        text = vorn::wire::to_text(vorn::cache_key_to_json_document(*key));
    } else if (out == "debug") {
        vorn::wire::Codec<vorn::CacheKey>::write_debug(text, *key);
    } else if (out == "msgpack") {
        // MessagePack collects in the writer and not in `text`, so this branch writes its bytes
        // and returns before the shared put below.
        vorn::write_cache_key_msgpack(w, *key);
        put(w.bytes());
        return 0;
    } else {
        return usage();
    }
    put(text);
    return 0;
}

int target_mode(std::string_view out, std::string_view in, const std::string& input) {
    if (!known_input(in)) return usage();
    auto target = read_via<vorn::RemoteTarget>(in, input);
    if (!target) return fail(target.error());
    std::string text;
    vorn::wire::MsgPackWriter w;
    if (out == "json") {
        vorn::write_remote_target_json(text, *target);
    } else if (out == "doc") {
        text = vorn::wire::to_text(vorn::remote_target_to_json_document(*target));
    } else if (out == "debug") {
        // The debug form of a target comes from its own display(), whereas key_mode takes the
        // codec's write_debug.
        text = target->display();
    } else if (out == "msgpack") {
        vorn::write_remote_target_msgpack(w, *target);
        put(w.bytes());
        return 0;
    } else {
        return usage();
    }
    put(text);
    return 0;
}

// Takes a narrower set of inputs than read_via can handle: msgpack-tree is refused here. Any mode
// but "cache-tier" is treated as filter-kind, which holds because main passes only those two.
int unit_enum_mode(std::string_view mode, std::string_view in, const std::string& input) {
    if (in != "json" && in != "json-text") return usage();
    std::string text;
    if (mode == "cache-tier") {
        auto tier = read_via<vorn::CacheTier>(in, input);
        if (!tier) return fail(tier.error());
        vorn::write_cache_tier_json(text, *tier);
    } else {
        auto kind = read_via<vorn::FilterKind>(in, input);
        if (!kind) return fail(kind.error());
        vorn::write_filter_kind_json(text, *kind);
    }
    put(text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    // Takes stdin to its end, whitespace and zero bytes included, since stream buffer iterators
    // skip nothing. The extra parentheses around the first argument keep the line from being
    // parsed as a function declaration.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto mode = args[0];

    // The count includes the mode itself: `value json doc` gives three arguments.
    if (mode == "value") return args.size() == 3 ? value_mode(args[1], args[2], input) : usage();

    if (mode == "cache-key" || mode == "remote-target") {
        // Two arguments leave the input form at its default, so `cache-key doc` reads as
        // `cache-key doc json`; a third names it.
        if (args.size() < 2 || args.size() > 3) return usage();
        return args[0] == "cache-key" ? key_mode(args[1], args.size() == 3 ? args[2] : "json", input)
                                      : target_mode(args[1], args.size() == 3 ? args[2] : "json", input);
    }
    if (mode == "cache-tier" || mode == "filter-kind") {
        if (args.size() > 2) return usage();
        return unit_enum_mode(mode, args.size() == 2 ? args[1] : "json", input);
    }

    // The remaining modes all start from buffered JSON content, so it is parsed once before the
    // mode name is matched.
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
    } else {
        return usage();
    }
    // Reached only once decoding and encoding have both finished, so a failed run leaves stdout
    // empty.
    put(text);
    return 0;
}
