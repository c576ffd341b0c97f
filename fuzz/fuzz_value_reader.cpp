// Any bytes, read as a value: as JSON text, as MessagePack straight from the
// bytes, and through the buffered tree of each. Every reader returns a value
// or an error and never crashes; a value that reads writes back to a form that
// reads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace {

using namespace vorn;

// MessagePack nests up to 1023 levels and JSON text only 127, so a deep
// document read from MessagePack may be written as text that no JSON text
// reader takes back; that is the one failure allowed.
void check_json_round_trip(const Value& v) {
    std::string text = value_to_json_text(v);
    auto again = value_from_json_text(text);
    if (!again && again.error().text() == wire::syntax::recursion_limit) return;
    if (!again || value_to_json_text(*again) != text) std::abort();
}

void check_msgpack_round_trip(const Value& v) {
    for (auto layout : {wire::MsgPackLayout::Compact, wire::MsgPackLayout::Keyed}) {
        auto bytes = value_to_msgpack(v, layout);
        auto again = value_from_msgpack(bytes);
        if (!again || value_to_msgpack(*again, layout) != bytes) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::span<const std::uint8_t> bytes(data, size);

    if (auto v = value_from_json_text(text)) {
        check_json_round_trip(*v);
        check_msgpack_round_trip(*v);
    }
    if (auto tree = wire::parse_content(text)) {
        if (auto v = value_from_content(*tree)) check_json_round_trip(*v);
    }
    if (auto v = value_from_msgpack(bytes)) {
        check_json_round_trip(*v);
        check_msgpack_round_trip(*v);
    }
    if (auto tree = wire::parse_msgpack(bytes)) {
        if (auto v = value_from_content(*tree)) check_msgpack_round_trip(*v);
    }
    return 0;
}
