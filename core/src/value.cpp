/*
 * Names value kinds, renders values as short text and measures them. fmt shows tensors and bytes
 * by length rather than contents, but writes a Json document out in full.
 */
#include "vorn/core/value.hpp"

#include "vorn/wire/json_writer.hpp"

namespace vorn {

const char* value_kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Tensor: return "Tensor";
        case Value::Kind::Json: return "Json";
        case Value::Kind::Bytes: return "Bytes";
        case Value::Kind::Empty: return "Empty";
    }
    return "Empty";
}

std::string Value::fmt() const {
    switch (kind()) {
        case Kind::Tensor: {
            const auto& t = as_tensor();
            std::string s = "Tensor(shape=[";
            for (std::size_t i = 0; i < t.shape.size(); ++i) {
                if (i) s += ", ";
                s += std::to_string(t.shape[i]);
            }
            // A 2 by 3 tensor with six values reads Tensor(shape=[2, 3], len=6); len is the stored
            // count, not a product of the shape.
            s += "], len=" + std::to_string(t.values.size()) + ")";
            return s;
        }
        case Kind::Json: return "Json(" + wire::to_text(as_json()) + ")";
        case Kind::Bytes: return "Bytes(len=" + std::to_string(as_bytes().size()) + ")";
        case Kind::Empty: return "Empty";
    }
    return "Empty";
}

// A tensor counts values, not bytes; Json is serialized on each call just to measure its text.
std::uint64_t Value::size() const {
    switch (kind()) {
        case Kind::Tensor: return as_tensor().values.size();
        case Kind::Json: return wire::to_text(as_json()).size();
        case Kind::Bytes: return as_bytes().size();
        case Kind::Empty: return 0;
    }
    return 0;
}

}  // namespace vorn
