// Any bytes as a JSON text: when the text is one float that std::from_chars
// reads whole, in range, the JSON reader must read exactly the same bits,
// alone (the general number reader) and in a list (the plain-float path).
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/wire/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto content = vorn::wire::parse_content(text);
    std::string list = "[" + std::string(text) + "]";
    vorn::wire::JsonReader r(list);
    auto values = r.read_f64_list(false);
    double want = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), want);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(want)) return 0;
    if (!content || content->kind() != vorn::wire::Content::Kind::F64) return 0;
    const auto bits = std::bit_cast<std::uint64_t>(want);
    if (std::bit_cast<std::uint64_t>(content->as_f64()) != bits) std::abort();
    if (!values || values->size() != 1 || std::bit_cast<std::uint64_t>((*values)[0]) != bits) std::abort();
    return 0;
}
