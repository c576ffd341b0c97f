/*
 * Holds the text forms of filter kinds and remote targets, and the lookup from a name to a stream
 * mode.
 */
#include "vorn/core/filter.hpp"

#include "vorn/wire/debug_text.hpp"

namespace vorn {

const char* filter_kind_name(FilterKind k) {
    switch (k) {
        case FilterKind::Stateless: return "Stateless";
        case FilterKind::Trainable: return "Trainable";
        case FilterKind::Opaque: return "Opaque";
    }
    return "Stateless";
}

StreamMode StreamMode::named(std::string_view name) {
    if (name == "barrier") return barrier();
    // A name carries no number, so this mode gets 100 here.
    if (name == "evolving") return evolving(100);
    // Any other name, the empty one included, gives this mode rather than an error.
    return independent();
}

std::string RemoteTarget::display() const {
    std::string out = kind == Kind::WorkerId ? "WorkerId(" : "Tag(";
    wire::write_debug_string(out, text);
    out.push_back(')');
    return out;
}

}  // namespace vorn
