// RecentImports: for each interpreter, the modules that the filters of its
// last few plans used (as their pickles named them), newest first. A spare of that
// interpreter imports them while it waits, so that the next plan with the
// same libraries (a study's next trial, the same graph called again) pays
// neither the start nor the imports. Bounded in plans, names and
// interpreters: a worker that saw many plans imports only what recent ones
// used. Not thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// The plans whose modules a spare imports (distinct sets of modules): a
// study alternates few graphs, and a module no recent plan used is not
// worth a spare's memory.
inline constexpr std::size_t kImportedPlans = 4;
// The modules a spare imports at most: each costs start-up time and memory
// in every spare, whether the next plan uses it or not.
inline constexpr std::size_t kMaxSpareImports = 32;
// Interpreters remembered (those that can have spares, with room to spare).
inline constexpr std::size_t kImportInterpreters = 8;
// A longer name is no module worth importing ahead (and keeps a fork
// request small).
inline constexpr std::size_t kMaxModuleName = 100;

class RecentImports {
public:
    // The modules of one plan of `python`, as its child reported them. Names
    // that are no module name are dropped. An equal set seen
    // before moves to the front instead of taking another place.
    void note(std::string_view python, const std::vector<std::string>& modules);
    // What a spare of `python` imports: the modules of the newest plans
    // first, each once, at most kMaxSpareImports.
    std::vector<std::string> modules(std::string_view python) const;

    // A module name: identifiers (a letter or "_", then letters, digits or
    // "_") joined by dots, at most kMaxModuleName bytes.
    static bool is_module_name(std::string_view name);

private:
    struct Entry {
        std::string python;
        std::deque<std::vector<std::string>> plans;  // newest first
    };
    std::deque<Entry> entries_;  // most recently noted interpreter first
};

}  // namespace vorn::host
