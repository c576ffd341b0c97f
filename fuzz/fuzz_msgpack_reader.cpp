// Any bytes: the MessagePack reader either returns content or an error; it
// never crashes, reads out of bounds, trusts a length header for memory, or
// recurses past its depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/record.hpp"

namespace {

// Gives the record reader a plain field, an optional one and a defaulted list to fill.
struct Probe {
    std::string name;
    std::optional<std::uint64_t> count;
    std::vector<double> values;
};
// A variant without fields, so that the union also covers a tag that stands alone.
struct Stop {};
using Message = std::variant<Probe, Stop>;

const vorn::wire::Union<Message>& message_union() {
    using U = vorn::wire::Union<Message>;
    // Built on the first call and kept, so later inputs reuse the same table.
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

// The list readers (which convert packed arrays of numbers directly) agree
// with the element readers on every array of the tree: values and errors.
void check_lists(const vorn::wire::Content& c) {
    using namespace vorn::wire;
    // Keys are walked as well as values, because MessagePack allows an array as a map key.
    if (c.is_map()) {
        for (const auto& [k, v] : c.as_map()) {
            check_lists(k);
            check_lists(v);
        }
        return;
    }
    if (!c.is_seq()) return;
    // Each array is checked under both rules: `nan` set pairs the list reader with
    // read_f64_or_null, and `nan` unset pairs it with read_f64.
    for (bool nan : {false, true}) {
        auto list = read_f64_list(c, nan);
        std::vector<double> each;
        std::optional<WireError> failed;
        for (const auto& e : c.as_seq()) {
            auto d = nan ? read_f64_or_null(e) : read_f64(e);
            if (!d) {
                // Stopping at the first bad element matters, since the list reader's error must
                // equal this one.
                failed = d.error();
                break;
            }
            each.push_back(*d);
        }
        // One flag means success and the other failure, so equal flags mean that the two readers
        // disagree.
        if (list.has_value() == failed.has_value()) std::abort();
        if (failed && !(list.error() == *failed)) std::abort();
        // Compares bits, because NaN is not equal to itself and 0.0 equals -0.0 under ==. The
        // empty test keeps a possibly null data() away from memcmp.
        if (list && (list->size() != each.size() ||
                     (!each.empty() && std::memcmp(list->data(), each.data(), each.size() * sizeof(double)) != 0))) {
            std::abort();
        }
    }
    auto bytes = read_unsigned_list(c, IntWidth::U8);
    std::optional<WireError> failed;
    for (const auto& e : c.as_seq()) {
        if (auto u = read_unsigned(e, IntWidth::U8); !u) {
            failed = u.error();
            break;
        }
    }
    if (bytes.has_value() == failed.has_value()) std::abort();
    if (failed && !(bytes.error() == *failed)) std::abort();
    // Nested arrays are reached here, after the checks on this one; scalars return at once.
    for (const auto& e : c.as_seq()) check_lists(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto content = vorn::wire::parse_msgpack(bytes);
    // A second reader over the same bytes: skipping must succeed for exactly the inputs that
    // parse.
    vorn::wire::MsgPackReader skipper(bytes);
    auto skipped = skipper.skip();
    if (content.has_value() != skipped.has_value()) std::abort();
    if (content) {
        auto doc = vorn::wire::read_json(*content);
        // Content that read_json refuses is no failure. Once a document has been read, though,
        // writing it and reading it back must give an equal one.
        if (doc) {
            vorn::wire::MsgPackWriter w;
            w.json(*doc);
            auto back = vorn::wire::parse_msgpack(w.bytes());
            if (!back) std::abort();
            auto doc2 = vorn::wire::read_json(*back);
            if (!doc2 || !(*doc2 == *doc)) std::abort();
        }
        (void)content->describe();
        check_lists(*content);
    }
    (void)message_union().from_msgpack(bytes);
    return 0;
}
