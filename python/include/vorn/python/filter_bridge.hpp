// PyFilterBridge: a Python object with `fit` and `forward` methods seen as a
// Filter. Every call into the object takes the interpreter lock for its
// duration (re-entering it when the calling thread holds it), so the compiler,
// the executor and its branch threads treat Python filters like any other.
// The bridge also carries what node() captured for shipping the filter: its
// pickled bytes, its module's source and the packages that module uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "vorn/core/filter.hpp"
#include "vorn/python/attribute_stamp.hpp"
#include "vorn/python/gil.hpp"
#include "vorn/python/interrupt.hpp"

namespace vorn::python {

namespace py = pybind11;

struct CapturedFilter {
    std::string node_id;  // the node it was registered as, for the texts of its refusals
    std::string class_name;
    std::string pickled;
    std::string source;  // empty when none could be captured
    std::vector<std::string> requirements;
    Hash32 config_hash{};
    bool trainable = true;
};

class PyFilterBridge final : public Filter {
public:
    // KeyboardInterrupt and SystemExit of the object's calls are kept in `interrupt`.
    PyFilterBridge(CapturedFilter captured, py::object object, std::shared_ptr<PendingInterrupt> interrupt);

    Hash32 config_hash() const override { return captured_.config_hash; }
    Result<Value> fit(const Value& x, const Value* y) override;
    Result<Value> forward(const Value& x, const Value& state) override;
    // Reads _cacheable, _differentiable, _kind and _stream_mode afresh, unless
    // the object is provably unchanged since the last reading.
    FilterMeta meta() const override;
    std::any as_any() override { return static_cast<PyFilterBridge*>(this); }

    const CapturedFilter& captured() const { return captured_; }

private:
    // What fit handed the filter as its input, for the forward of the same
    // fit step (see FitStep), which takes it again if it is unchanged.
    struct FittedInput {
        FittedInput(std::uint64_t s, const Value* in, py::object converted)
            : step(s), input(in), lists(std::move(converted)) {}
        std::uint64_t step;
        const Value* input;
        SharedObject lists;
    };

    CapturedFilter captured_;
    SharedObject object_;  // released under the lock, wherever the last holder goes
    std::shared_ptr<PendingInterrupt> interrupt_;
    std::optional<FittedInput> fitted_input_;  // touched with the lock held

    // The metadata last read and the proof that a new reading would give it
    // again; touched with the lock held.
    struct MetaSeen {
        FilterMeta meta;
        AttributeStamp stamp;
    };
    mutable std::optional<MetaSeen> meta_seen_;
};

}  // namespace vorn::python
