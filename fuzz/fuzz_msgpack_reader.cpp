// Any bytes: the MessagePack reader either returns content or an error; it
// never crashes, reads out of bounds, trusts a length header for memory, or
// recurses past its depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/record.hpp"

namespace {

struct Probe {
    std::string name;
    std::optional<std::uint64_t> count;
    std::vector<double> values;
};
struct Stop {};
using Message = std::variant<Probe, Stop>;

const vorn::wire::Union<Message>& message_union() {
    using U = vorn::wire::Union<Message>;
    static const U u = U::internal("Message", "type",
                                   {
                                       U::with_fields<Probe>(vorn::wire::Record<Probe>(
                                           "Probe", {vorn::wire::field("name", &Probe::name),
                                                     vorn::wire::field("count", &Probe::count),
                                                     vorn::wire::defaulted("values", &Probe::values)})),
                                       U::unit<Stop>("Stop"),
                                   });
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto content = vorn::wire::parse_msgpack(bytes);
    vorn::wire::MsgPackReader skipper(bytes);
    auto skipped = skipper.skip();
    if (content.has_value() != skipped.has_value()) std::abort();
    if (content) {
        auto doc = vorn::wire::read_json(*content);
        if (doc) {
            vorn::wire::MsgPackWriter w;
            w.json(*doc);
            auto back = vorn::wire::parse_msgpack(w.bytes());
            if (!back) std::abort();
            auto doc2 = vorn::wire::read_json(*back);
            if (!doc2 || !(*doc2 == *doc)) std::abort();
        }
        (void)content->describe();
    }
    (void)message_union().from_msgpack(bytes);
    return 0;
}
