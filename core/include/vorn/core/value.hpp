// Value: the data that flows between filters. A tensor (row-major 64-bit
// floats and a shape, not checked against each other), a JSON document, raw
// bytes, or nothing. Values own their payload; copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vorn/wire/json.hpp"

namespace vorn {

struct Tensor {
    std::vector<double> values;
    std::vector<std::uint64_t> shape;
    friend bool operator==(const Tensor&, const Tensor&) = default;

    // Dimensions whose first is 0, and no values: a tensor without rows. A
    // filter that drops every row of its chunk gives one (an empty list reads
    // as [0, 0]); joined by rows, it adds nothing and has no width to match.
    bool has_no_rows() const { return !shape.empty() && shape[0] == 0 && values.empty(); }
};

using Bytes = std::vector<std::uint8_t>;

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

class Value {
public:
    enum class Kind : std::uint8_t { Tensor, Json, Bytes, Empty };

    Value() : v_(Empty{}) {}
    Value(Tensor t) : v_(std::move(t)) {}
    Value(wire::Json j) : v_(std::move(j)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(Empty e) : v_(e) {}

    static Value tensor(std::vector<double> values, std::vector<std::uint64_t> shape) {
        return Value(Tensor{std::move(values), std::move(shape)});
    }
    static Value json(wire::Json doc) { return Value(std::move(doc)); }
    static Value bytes(Bytes b) { return Value(std::move(b)); }
    static Value empty() { return Value(Empty{}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_tensor() const { return kind() == Kind::Tensor; }
    bool is_json() const { return kind() == Kind::Json; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_empty() const { return kind() == Kind::Empty; }

    const Tensor& as_tensor() const { return std::get<Tensor>(v_); }
    Tensor& as_tensor() { return std::get<Tensor>(mutable_payload()); }
    const wire::Json& as_json() const { return std::get<wire::Json>(v_); }
    wire::Json& as_json() { return std::get<wire::Json>(mutable_payload()); }
    const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
    Bytes& as_bytes() { return std::get<Bytes>(mutable_payload()); }

    // The value's compact JSON text, when it was read from (or stored as)
    // exactly that text: writing the value again gives it, so the writer
    // copies it instead of formatting every float once more (a large upload
    // handed to a filter's child). Any access that could change the value
    // drops it; copies share it.
    const std::string* json_text() const { return json_text_.get(); }
    // `text` must be what the JSON writer writes for this value.
    void keep_json_text(std::shared_ptr<const std::string> text) { json_text_ = std::move(text); }

    // A deep copy; the copy shares no storage with this value.
    Value clone() const { return *this; }

    // One-line summary: Tensor(shape=[2, 3], len=6), Json({...}), Bytes(len=3), Empty.
    std::string fmt() const;

    // Tensor: number of floats; Json: bytes of the compact text; Bytes: count; Empty: 0.
    std::uint64_t size() const;

    // The payloads alone: a kept text is how a value is written, not what it is.
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    using Payload = std::variant<Tensor, wire::Json, Bytes, Empty>;
    Payload& mutable_payload() {
        json_text_.reset();
        return v_;
    }

    Payload v_;
    std::shared_ptr<const std::string> json_text_;
};

// The variant names in declaration order, as the wire forms spell them.
const char* value_kind_name(Value::Kind kind);

}  // namespace vorn
