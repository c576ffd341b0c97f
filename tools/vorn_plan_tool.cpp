// vorn_plan_tool: reads one execution plan on stdin and writes it back in the
// form asked for, so that tests can hold the plan's wire forms against
// independent peers (Python's json, the msgpack package). A decode error goes
// to stderr with exit status 1; a usage error exits with 2.
//
//   vorn_plan_tool <in> <out>   in:  json | msgpack
//                               out: json | msgpack | msgpack-keyed
//
// Both readers parse the whole input into a tree first and read the plan from
// it, as the readers of the messages that carry plans do.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compiler/plan_wire.hpp"

namespace {

int usage() {
    std::cerr << "usage: vorn_plan_tool <json|msgpack> <json|msgpack|msgpack-keyed>\n";
    return 2;
}

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void put(std::span<const std::uint8_t> b) { std::fwrite(b.data(), 1, b.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() != 2) return usage();
    const std::string_view in = args[0];
    const std::string_view out = args[1];
    if (in != "json" && in != "msgpack") return usage();

    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto plan = in == "json" ? vorn::plan_from_json(input)
                             : vorn::plan_from_msgpack(std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    if (!plan) {
        std::cerr << plan.error().message() << "\n";
        return 1;
    }

    if (out == "json") {
        put(vorn::plan_to_json(*plan));
    } else if (out == "msgpack") {
        put(vorn::plan_to_msgpack(*plan));
    } else if (out == "msgpack-keyed") {
        put(vorn::plan_to_msgpack(*plan, vorn::wire::MsgPackLayout::Keyed));
    } else {
        return usage();
    }
    return 0;
}
