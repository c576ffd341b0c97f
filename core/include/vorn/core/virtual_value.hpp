// VirtualValue: one slot of the execution context. Either the value itself
// with the schema inferred from it, or a reference by cache key to a value
// moved into the context's data store. The last two forms are declared but
// never built; readers treat them as holding no value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/schema.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

// The schema of a value: a tensor's own shape as fixed dimensions (an empty
// shape is a scalar) with F64; JSON and bytes with their type and an open
// shape; the empty value as F64 with an open shape.
Schema infer_schema(const Value& v);

struct VirtualValue {
    // The value is immutable once stored and shared by every copy of the
    // slot: the copies of a context that parallel branches work on hold the
    // outputs they start from without duplicating them.
    struct Materialized {
        Schema schema;
        std::shared_ptr<const Value> value;
    };
    struct Cached {
        Schema schema;
        CacheKey key;  // where the context's data store holds the value
    };
    // A value still arriving on the named stream.
    struct Streamed {
        std::string stream_id;
        Schema schema;
    };
    // A value held by a worker, at the given address.
    struct Remote {
        std::string location;
        Schema schema;
    };

    std::variant<Materialized, Cached, Streamed, Remote> v;

    // Takes the value over and infers its schema.
    static VirtualValue materialized(Value value);
    static VirtualValue cached(Schema schema, CacheKey key) { return {Cached{std::move(schema), key}}; }

    bool is_materialized() const { return v.index() == 0; }
    bool is_cached() const { return v.index() == 1; }

    const Schema& schema() const;
    // The held value of a Materialized slot, else null.
    const Value* value() const;
    // The same, as a handle that keeps the value alive without copying it.
    std::shared_ptr<const Value> shared_value() const;
    // The value of a Materialized slot, moved out when no other copy of the
    // slot shares it, else copied; none for the other forms.
    std::optional<Value> take_value() &&;
};

}  // namespace vorn
