/*
 * Infers a schema from a Value and gives access to the value that a VirtualValue may hold. A
 * materialized one keeps its Value behind a shared_ptr, beside the schema inferred when it was
 * made. For any other alternative the value getters return null or nullopt, while schema() still
 * answers.
 */
#include "vorn/core/virtual_value.hpp"

namespace vorn {

Schema infer_schema(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            std::vector<Dimension> dims;
            for (std::uint64_t n : v.as_tensor().shape) dims.push_back(Dimension::fixed(n));
            return Schema{std::move(dims), DataType::F64};
        }
        case Value::Kind::Json: return Schema{std::nullopt, DataType::Json};
        case Value::Kind::Bytes: return Schema{std::nullopt, DataType::Bytes};
        case Value::Kind::Empty: return Schema{std::nullopt, DataType::F64};
    }
    return Schema{};
}

VirtualValue VirtualValue::materialized(Value value) {
    // Has to run before the next line moves the value away.
    Schema s = infer_schema(value);
    return {Materialized{std::move(s), std::make_shared<Value>(std::move(value))}};
}

const Schema& VirtualValue::schema() const {
    // The explicit reference return type avoids a copy of the schema, which would leave schema()
    // returning a dangling reference.
    return std::visit([](const auto& x) -> const Schema& { return x.schema; }, v);
}

const Value* VirtualValue::value() const {
    const auto* m = std::get_if<Materialized>(&v);
    return m ? m->value.get() : nullptr;
}

std::shared_ptr<const Value> VirtualValue::shared_value() const {
    const auto* m = std::get_if<Materialized>(&v);
    return m ? m->value : nullptr;
}

std::optional<Value> VirtualValue::take_value() && {
    auto* m = std::get_if<Materialized>(&v);
    if (!m || !m->value) return std::nullopt;
    // Moving the pointer keeps the count at 1 for a sole owner; a copy would make it 2 and force
    // the clone below. It also leaves m->value null, so a second call returns nullopt.
    std::shared_ptr<const Value> held = std::move(m->value);
    // The value was made non-const by make_shared; with no other owner, moving
    // it out cannot be observed.
    if (held.use_count() == 1) return std::move(const_cast<Value&>(*held));
    return held->clone();
}

}  // namespace vorn
