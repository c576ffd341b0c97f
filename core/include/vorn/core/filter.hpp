// The Filter interface: one pipeline stage that can be fitted (yielding a
// state) and run forward with a state. FilterMeta is what a filter declares
// about itself; the compiler and the runtime read it on every pass, so `meta`
// must be cheap. Filters are shared between threads and must accept
// concurrent calls.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/schema.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

enum class FilterKind : std::uint8_t { Stateless, Trainable, Opaque };

// "Stateless", "Trainable", "Opaque".
const char* filter_kind_name(FilterKind k);

// How a filter treats stream chunks.
struct StreamMode {
    enum class Kind : std::uint8_t { Independent, Evolving, Barrier };
    Kind kind = Kind::Independent;
    std::uint64_t checkpoint_interval = 0;  // Evolving only, in chunks; 0 never checkpoints

    static StreamMode independent() { return {Kind::Independent, 0}; }
    static StreamMode evolving(std::uint64_t interval) { return {Kind::Evolving, interval}; }
    static StreamMode barrier() { return {Kind::Barrier, 0}; }
    // The mode a Python filter asks for by its `_stream_mode` text, the same
    // in this process and in a worker's child: "barrier", "evolving" (its
    // checkpoint every 100 chunks), anything else independent.
    static StreamMode named(std::string_view name);

    friend bool operator==(const StreamMode&, const StreamMode&) = default;
};

// Where a filter must run: one worker by id, or any worker with a tag.
struct RemoteTarget {
    enum class Kind : std::uint8_t { WorkerId, Tag };
    Kind kind = Kind::WorkerId;
    std::string text;

    static RemoteTarget worker_id(std::string id) { return {Kind::WorkerId, std::move(id)}; }
    static RemoteTarget tag(std::string t) { return {Kind::Tag, std::move(t)}; }

    // WorkerId("w1"), Tag("gpu"): the text as a debug string.
    std::string display() const;

    friend bool operator==(const RemoteTarget&, const RemoteTarget&) = default;
};

// Declared for completeness; no record holds one.
enum class Distribution : std::uint8_t { Uniform, Normal };

struct FilterMeta {
    std::string name;
    bool cacheable = true;
    bool differentiable = false;
    FilterKind kind = FilterKind::Stateless;
    StreamMode stream_mode;
    std::optional<RemoteTarget> target;
    std::optional<Schema> input_schema;
    std::optional<Schema> output_schema;

    friend bool operator==(const FilterMeta&, const FilterMeta&) = default;
};

// The output of a group fit and the fitted state of every node in the group.
struct CompositeFit {
    Value output;
    std::map<std::string, Value> states;
};

class Filter {
public:
    virtual ~Filter() = default;

    virtual Hash32 config_hash() const = 0;
    virtual Result<Value> fit(const Value& x, const Value* y) = 0;
    virtual Result<Value> forward(const Value& x, const Value& state) = 0;
    virtual FilterMeta meta() const = 0;
    // The concrete filter, for callers that know its type.
    virtual std::any as_any() { return {}; }
    // Absent: the filter does not fit groups; the runner fits node by node.
    virtual std::optional<Result<CompositeFit>> composite_fit(const std::vector<std::string>& node_ids,
                                                              const Value& x, const Value* y) {
        (void)node_ids;
        (void)x;
        (void)y;
        return std::nullopt;
    }
};

using FilterPtr = std::shared_ptr<Filter>;

}  // namespace vorn
