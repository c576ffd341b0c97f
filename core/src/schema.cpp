/*
 * Names data types, dimensions and schemas as text and decides whether two schemas can stand for
 * each other.
 */
#include "vorn/core/schema.hpp"

namespace vorn {

const char* data_type_name(DataType t) {
    switch (t) {
        case DataType::F64: return "f64";
        case DataType::F32: return "f32";
        case DataType::I64: return "i64";
        case DataType::Bool: return "bool";
        case DataType::Str: return "str";
        case DataType::Bytes: return "bytes";
        case DataType::Json: return "json";
    }
    return "f64";
}

// A fixed size of 3 shows as 3, a named one as its name.
std::string Dimension::display() const { return is_fixed() ? std::to_string(size()) : name(); }

bool Schema::is_compatible_with(const Schema& other) const {
    if (dtype != other.dtype) return false;
    // A schema without a shape accepts any shape, once the data types agree.
    if (!shape || !other.shape) return true;
    if (shape->size() != other.shape->size()) return false;
    for (std::size_t i = 0; i < shape->size(); ++i) {
        const Dimension& a = (*shape)[i];
        // For example, [3, n] fits [3, 5] but not [4, 5], which fails at the first dimension.
        const Dimension& b = (*other.shape)[i];
        // A named size stands for any size, so only two fixed sizes can disagree.
        if (a.is_fixed() && b.is_fixed() && a.size() != b.size()) return false;
    }
    return true;
}

std::string Schema::display() const {
    std::string out = data_type_name(dtype);
    if (!shape) return out;
    // An empty shape is a scalar and differs from no shape: f64 has none, `f64 (scalar)` an empty
    // one, and f64[3, n] two dimensions.
    if (shape->empty()) return out + " (scalar)";
    out += '[';
    for (std::size_t i = 0; i < shape->size(); ++i) {
        if (i) out += ", ";
        out += (*shape)[i].display();
    }
    out += ']';
    return out;
}

}  // namespace vorn
