// Compile modes and the compiler's messages about a graph. Diagnostics never
// fail a compile; they travel beside the plan in the compile result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/compiler/execution_plan.hpp"
#include "vorn/core/error.hpp"

namespace vorn {

// How the compiler treats the cache: Inference asks it, Differentiable only
// computes keys, NoCache skips the cache pass altogether.
enum class CompileMode : std::uint8_t { Inference, Differentiable, NoCache };

// "inference", "differentiable", "no_cache"; none for any other text.
std::optional<CompileMode> compile_mode_from_name(std::string_view name);

enum class DiagnosticLevel : std::uint8_t { Warning, Info };

// "Warning", "Info".
const char* diagnostic_level_name(DiagnosticLevel level);

struct Diagnostic {
    std::string node_id;
    DiagnosticLevel level = DiagnosticLevel::Warning;
    std::string message;

    // Diagnostic { node_id: "a", level: Warning, message: "..." }
    std::string debug() const;

    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct CompileResult {
    ExecutionPlan plan;
    std::vector<Diagnostic> diagnostics;  // in the order they were added
};

}  // namespace vorn
