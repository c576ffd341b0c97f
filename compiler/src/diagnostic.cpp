/*
 * Turns compile mode names into values and diagnostics into debug text. Mode names match exactly,
 * case included, and an unknown one gives nullopt, so the caller must handle it.
 */
#include "vorn/compiler/diagnostic.hpp"

#include "vorn/wire/debug_text.hpp"

namespace vorn {

std::optional<CompileMode> compile_mode_from_name(std::string_view name) {
    if (name == "inference") return CompileMode::Inference;
    if (name == "differentiable") return CompileMode::Differentiable;
    if (name == "no_cache") return CompileMode::NoCache;
    return std::nullopt;
}

// A level other than Info reads as Warning.
const char* diagnostic_level_name(DiagnosticLevel level) {
    return level == DiagnosticLevel::Info ? "Info" : "Warning";
}

std::string Diagnostic::debug() const {
    std::string out = "Diagnostic { node_id: ";
    wire::write_debug_string(out, node_id);
    out.append(", level: ").append(diagnostic_level_name(level)).append(", message: ");
    wire::write_debug_string(out, message);
    out.append(" }");
    return out;
}

}  // namespace vorn
