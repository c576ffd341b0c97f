/*
 * Names scales, and copies and walks search dimensions, which can nest because a conditional one
 * owns another.
 */
#include "vorn/core/search.hpp"

namespace vorn {

const char* scale_name(Scale s) {
    switch (s) {
        case Scale::Linear: return "Linear";
        case Scale::Log: return "Log";
        case Scale::ReverseLog: return "ReverseLog";
    }
    return "Linear";
}

SearchDimension::Conditional::Conditional(std::string n, std::string p, std::vector<wire::Json> pv,
                                          SearchDimension inner)
    : name(std::move(n)),
      parent(std::move(p)),
      parent_values(std::move(pv)),
      dimension(std::make_unique<SearchDimension>(std::move(inner))) {}

// A unique_ptr cannot be copied, so the inner dimension is cloned, and nested conditionals with
// it; a null one stays null.
SearchDimension::Conditional::Conditional(const Conditional& o)
    : name(o.name),
      parent(o.parent),
      parent_values(o.parent_values),
      dimension(o.dimension ? std::make_unique<SearchDimension>(*o.dimension) : nullptr) {}

SearchDimension::Conditional& SearchDimension::Conditional::operator=(const Conditional& o) {
    // The full copy is made before anything is replaced, so a throw while copying leaves this
    // object as it was. Assigning the temporary must pick a move assignment, or this would call
    // itself.
    if (this != &o) *this = Conditional(o);
    return *this;
}

const std::string& SearchDimension::name() const {
    // The spelled-out return type keeps this a reference to the stored name.
    return std::visit([](const auto& d) -> const std::string& { return d.name; }, v);
}

const SearchDimension& SearchDimension::innermost() const {
    const SearchDimension* d = this;
    while (const auto* c = std::get_if<Conditional>(&d->v)) {
        // A conditional with no inner dimension is itself the result.
        if (!c->dimension) break;
        d = c->dimension.get();
    }
    return *d;
}

}  // namespace vorn
