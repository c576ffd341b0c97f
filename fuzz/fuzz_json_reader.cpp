// Any text: the reader either returns a document or an error; it never
// crashes, reads out of bounds or recurses past its nesting limit. What it
// reads is written back and must read again to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/record.hpp"

namespace {

struct Probe {
    std::string name;
    std::optional<std::uint64_t> count;
    std::vector<double> values;
};

const vorn::wire::Record<Probe>& probe_record() {
    static const vorn::wire::Record<Probe> r("Probe", {
                                                          vorn::wire::field("name", &Probe::name),
                                                          vorn::wire::field("count", &Probe::count),
                                                          vorn::wire::defaulted("values", &Probe::values),
                                                      });
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = vorn::wire::parse_json(text);
    if (doc) {
        auto again = vorn::wire::parse_json(vorn::wire::to_text(*doc));
        if (!again || !(*again == *doc)) std::abort();
    }
    auto content = vorn::wire::parse_content(text);
    if (content.has_value() != doc.has_value()) std::abort();
    {
        vorn::wire::JsonReader r(text);
        (void)r.skip_value();
    }
    (void)probe_record().from_json(text);
    if (content) {
        Probe p;
        (void)probe_record().read(*content, p);
    }
    return 0;
}
