// VornError: the one error type of the system. Twelve variants, each with a
// fixed message text; `message()` is the only form that leaves the process,
// `debug()` is a structural form for diagnostics.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vorn {

class VornError {
public:
    enum class Kind : std::uint8_t {
        RequiresLabels,
        Cache,
        Compilation,
        Execution,
        Pruned,
        SchemaMismatch,
        NodeNotFound,
        CycleDetected,
        Serialization,
        DataStore,
        Io,
        Other,
    };

    static VornError requires_labels() { return VornError(Kind::RequiresLabels); }
    static VornError cache(std::string text) { return VornError(Kind::Cache, std::move(text)); }
    static VornError compilation(std::string text) { return VornError(Kind::Compilation, std::move(text)); }
    static VornError execution(std::string node_id, std::string message) {
        return VornError(Kind::Execution, std::move(node_id), std::move(message));
    }
    static VornError pruned(std::uint64_t step, std::string reason) {
        VornError e(Kind::Pruned, std::move(reason));
        e.step_ = step;
        return e;
    }
    static VornError schema_mismatch(std::string expected, std::string got) {
        return VornError(Kind::SchemaMismatch, std::move(expected), std::move(got));
    }
    static VornError node_not_found(std::string node_id) { return VornError(Kind::NodeNotFound, std::move(node_id)); }
    static VornError cycle_detected() { return VornError(Kind::CycleDetected); }
    static VornError serialization(std::string text) { return VornError(Kind::Serialization, std::move(text)); }
    static VornError data_store(std::string text) { return VornError(Kind::DataStore, std::move(text)); }
    static VornError io(std::error_code code) {
        VornError e(Kind::Io);
        e.io_ = code;
        return e;
    }
    static VornError other(std::string text) { return VornError(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }

    // The single text of the one-text variants (Cache, Compilation, NodeNotFound,
    // Serialization, DataStore, Other) and the reason of Pruned.
    const std::string& text() const { return first_; }
    // Execution: the node id and the message.
    const std::string& node_id() const { return first_; }
    const std::string& detail() const { return second_; }
    // SchemaMismatch: expected and got.
    const std::string& expected() const { return first_; }
    const std::string& got() const { return second_; }
    std::uint64_t step() const { return step_; }
    std::error_code io_error() const { return io_; }

    // The display form, e.g. "execution error at node `a`: boom".
    std::string message() const;
    // The structural form, e.g. Execution { node_id: "a", message: "boom" }.
    std::string debug() const;

private:
    explicit VornError(Kind k, std::string a = {}, std::string b = {})
        : kind_(k), first_(std::move(a)), second_(std::move(b)) {}

    Kind kind_;
    std::string first_;
    std::string second_;
    std::uint64_t step_ = 0;
    std::error_code io_;
};

template <typename T>
using Result = std::expected<T, VornError>;

using Status = std::expected<void, VornError>;

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

// VORN_TRY(auto x, expr): evaluates a Result-returning expression, returns its
// error from the enclosing function, or binds the value to the declaration.
#define VORN_TRY(decl, expr) VORN_TRY_IMPL(VORN_CONCAT(vorn_try_, __COUNTER__), decl, expr)
#define VORN_TRY_IMPL(tmp, decl, expr)                             \
    auto tmp = (expr);                                             \
    if (!tmp) return std::unexpected(std::move(tmp).error());      \
    decl = std::move(*tmp)

// VORN_CHECK(expr): propagates the error of a Status or Result, drops the value.
#define VORN_CHECK(expr) VORN_CHECK_IMPL(VORN_CONCAT(vorn_check_, __COUNTER__), expr)
#define VORN_CHECK_IMPL(tmp, expr)                                         \
    do {                                                                   \
        auto tmp = (expr);                                                 \
        if (!tmp) return std::unexpected(std::move(tmp).error());          \
    } while (0)
