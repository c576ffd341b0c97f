/*
 * Turns a VornError into text in two forms: message() gives a line to read, and debug() gives the
 * variant's name with its fields quoted by wire::debug_string. Both switch on kind_ and read the
 * same few members, so what first_ and second_ mean depends on the kind. A new kind needs a case
 * in both switches.
 */
#include "vorn/core/error.hpp"

#include "vorn/wire/debug_text.hpp"

namespace vorn {

std::string VornError::message() const {
    switch (kind_) {
        case Kind::RequiresLabels: return "filter requires labels (y) but none were provided";
        case Kind::Cache: return "cache error: " + first_;
        case Kind::Compilation: return "compilation error: " + first_;
        case Kind::Execution: return "execution error at node `" + first_ + "`: " + second_;
        // Here first_ is the reason, though it is printed after the step: step 3 with the reason
        // `stalled` gives `trial pruned at step 3: stalled`.
        case Kind::Pruned: return "trial pruned at step " + std::to_string(step_) + ": " + first_;
        case Kind::SchemaMismatch: return "schema mismatch: expected " + first_ + ", got " + second_;
        case Kind::NodeNotFound: return "node `" + first_ + "` not found in graph";
        case Kind::CycleDetected: return "cycle detected in graph";
        case Kind::Serialization: return "serialization error: " + first_;
        case Kind::DataStore: return "data store error: " + first_;
        case Kind::Io: return "io error: " + io_.message();
        case Kind::Other: return first_;
    }
    // Reached only if kind_ holds a value that has no case above.
    return first_;
}

std::string VornError::debug() const {
    using wire::debug_string;
    // Builds the one-field form: the name Cache and the text disk full give Cache("disk full").
    auto one = [](const char* name, const std::string& text) {
        return std::string(name) + "(" + debug_string(text) + ")";
    };
    switch (kind_) {
        case Kind::RequiresLabels: return "RequiresLabels";
        case Kind::Cache: return one("Cache", first_);
        case Kind::Compilation: return one("Compilation", first_);
        case Kind::Execution:
            return "Execution { node_id: " + debug_string(first_) + ", message: " + debug_string(second_) + " }";
        case Kind::Pruned:
            return "Pruned { step: " + std::to_string(step_) + ", reason: " + debug_string(first_) + " }";
        case Kind::SchemaMismatch:
            return "SchemaMismatch { expected: " + debug_string(first_) + ", got: " + debug_string(second_) + " }";
        case Kind::NodeNotFound: return one("NodeNotFound", first_);
        case Kind::CycleDetected: return "CycleDetected";
        case Kind::Serialization: return one("Serialization", first_);
        case Kind::DataStore: return one("DataStore", first_);
        case Kind::Io:
            // The numeric code appears only here; message() adds just the text of io_.
            return "Io(Os { code: " + std::to_string(io_.value()) + ", message: " + debug_string(io_.message()) + " })";
        case Kind::Other: return one("Other", first_);
    }
    // Unlike message(), an unlisted kind gives an empty string here, not first_.
    return {};
}

}  // namespace vorn
