// How a study draws its candidate parameter sets: a grid with a number of
// points per numeric dimension, or a fixed number of random or Bayesian
// trials with an optional seed. The last two forms are declared but never
// built; running a study refuses them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

struct SearchStrategy {
    struct Grid {
        std::uint64_t resolution = 0;  // points per numeric dimension
    };
    struct Random {
        std::uint64_t n_trials = 0;
        std::optional<std::uint64_t> seed;
    };
    struct Bayesian {
        std::uint64_t n_trials = 0;
        std::uint64_t n_initial = 0;  // random start-up trials
        std::optional<std::uint64_t> seed;
    };
    // Successive halving by resource budget; carries no trial count.
    struct Hyperband {
        std::uint64_t max_resource = 0;
        std::uint64_t reduction_factor = 0;
    };
    // Caller-driven search with named numeric settings.
    struct Custom {
        std::uint64_t n_trials = 0;
        std::vector<std::pair<std::string, double>> settings;
    };

    std::variant<Grid, Random, Bayesian, Hyperband, Custom> v;

    static SearchStrategy grid(std::uint64_t resolution) { return {Grid{resolution}}; }
    static SearchStrategy random(std::uint64_t n_trials, std::optional<std::uint64_t> seed = std::nullopt) {
        return {Random{n_trials, seed}};
    }
    // n_initial as the Python class derives it: max(5, n_trials / 5).
    static SearchStrategy bayesian(std::uint64_t n_trials, std::optional<std::uint64_t> seed = std::nullopt) {
        return {Bayesian{n_trials, n_trials / 5 > 5 ? n_trials / 5 : 5, seed}};
    }

    bool is_grid() const { return v.index() == 0; }
    bool is_random() const { return v.index() == 1; }
    bool is_bayesian() const { return v.index() == 2; }

    // The trial count of Random, Bayesian and Custom; none for Grid and Hyperband.
    std::optional<std::uint64_t> trial_count() const;
};

}  // namespace vorn
