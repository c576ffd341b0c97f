// Search spaces: the hyperparameters a study varies. A dimension is a float or
// int range with a scale, a list of categorical choices, or a conditional form
// that wraps another dimension. Sampled values are JSON, stored under the
// dimension's name in a trial's parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/wire/json.hpp"

namespace vorn {

// How a numeric dimension is spread between its bounds.
enum class Scale : std::uint8_t {
    Linear,      // evenly between low and high
    Log,         // evenly on a log axis: values crowd towards low
    ReverseLog,  // the log spacing mirrored: values crowd towards high
};

// "Linear", "Log", "ReverseLog".
const char* scale_name(Scale s);

class SearchDimension;

// A trial's parameter set: dimension name to sampled value. A JSON object, so
// names are unique and a later dimension with a repeated name overwrites the
// earlier one's value.
using TrialParams = wire::JsonObject;

class SearchDimension {
public:
    struct Float {
        std::string name;
        double low = 0.0;
        double high = 0.0;
        Scale scale = Scale::Linear;
        std::optional<double> step;  // quantisation step; never set, no sampler reads it
    };
    struct Int {
        std::string name;
        std::int64_t low = 0;  // both bounds included
        std::int64_t high = 0;
        Scale scale = Scale::Linear;
    };
    struct Categorical {
        std::string name;
        std::vector<wire::Json> choices;
    };
    // Active only when `parent` takes one of `parent_values`; nothing builds it,
    // samplers draw from the innermost non-conditional dimension.
    struct Conditional {
        std::string name;
        std::string parent;
        std::vector<wire::Json> parent_values;
        std::unique_ptr<SearchDimension> dimension;  // owned; never null once built

        Conditional() = default;
        Conditional(std::string n, std::string p, std::vector<wire::Json> pv, SearchDimension inner);
        Conditional(const Conditional& o);
        Conditional& operator=(const Conditional& o);
        Conditional(Conditional&&) noexcept = default;
        Conditional& operator=(Conditional&&) noexcept = default;
    };

    using Variant = std::variant<Float, Int, Categorical, Conditional>;

    SearchDimension(Float f) : v(std::move(f)) {}
    SearchDimension(Int i) : v(std::move(i)) {}
    SearchDimension(Categorical c) : v(std::move(c)) {}
    SearchDimension(Conditional c) : v(std::move(c)) {}

    static SearchDimension float_range(std::string name, double low, double high, Scale scale = Scale::Linear) {
        return Float{std::move(name), low, high, scale, std::nullopt};
    }
    static SearchDimension int_range(std::string name, std::int64_t low, std::int64_t high,
                                     Scale scale = Scale::Linear) {
        return Int{std::move(name), low, high, scale};
    }
    static SearchDimension categorical(std::string name, std::vector<wire::Json> choices) {
        return Categorical{std::move(name), std::move(choices)};
    }

    // Every variant's name: the key of its sampled value.
    const std::string& name() const;

    bool is_float() const { return v.index() == 0; }
    bool is_int() const { return v.index() == 1; }
    bool is_categorical() const { return v.index() == 2; }
    bool is_conditional() const { return v.index() == 3; }

    // Follows nested Conditional forms to the first dimension that is not one.
    const SearchDimension& innermost() const;

    Variant v;
};

struct SearchSpace {
    std::vector<SearchDimension> dimensions;  // in the order added; samplers walk it so
    wire::JsonObject constraints;             // created empty; nothing fills or reads it

    // Appends without checks: names may repeat.
    void add(SearchDimension d) { dimensions.push_back(std::move(d)); }
};

}  // namespace vorn
