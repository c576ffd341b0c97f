// Schema: an element type and, when known, a shape of fixed and named
// dimensions. Used only to warn about mismatched filter declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

enum class DataType : std::uint8_t { F64, F32, I64, Bool, Str, Bytes, Json };

const char* data_type_name(DataType t);

// One axis: a fixed size, or a symbolic size named by a text.
struct Dimension {
    std::variant<std::uint64_t, std::string> v;

    static Dimension fixed(std::uint64_t n) { return Dimension{n}; }
    static Dimension named(std::string name) { return Dimension{std::move(name)}; }
    bool is_fixed() const { return v.index() == 0; }
    std::uint64_t size() const { return std::get<0>(v); }
    const std::string& name() const { return std::get<1>(v); }
    std::string display() const;

    friend bool operator==(const Dimension&, const Dimension&) = default;
};

struct Schema {
    std::optional<std::vector<Dimension>> shape;  // absent: open; empty: scalar
    DataType dtype = DataType::F64;

    // Symmetric: equal dtypes, and shapes that agree wherever both are fixed.
    bool is_compatible_with(const Schema& other) const;
    // "f64", "f64 (scalar)", "f64[3, 4]", "f32[batch, 128]".
    std::string display() const;

    friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace vorn
