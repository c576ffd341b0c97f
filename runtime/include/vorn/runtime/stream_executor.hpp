// StreamExecutor: runs fitted filters over an input that arrives in chunks.
// Each stage follows its filter's stream mode: independent stages process every
// chunk with their fitted state, evolving stages feed their last output back in
// as the next chunk's state, and barrier stages hold every chunk until `flush`
// concatenates them into one tensor. One executor serves one stream; it takes
// no lock, so the caller serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/core/cache_store.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/value.hpp"

namespace vorn::runtime {

// One stage of a stream, as the caller built it from a fitted pipeline.
struct FittedFilter {
    std::string node_id;
    Value state;
    FilterPtr filter;
};

// What the executor keeps for one stage between calls.
struct FilterStreamState {
    std::vector<Value> buffer;     // barrier stage: chunks held back, in arrival order
    std::optional<Value> carried;  // evolving stage: the state for its next chunk
};

class StreamExecutor {
public:
    explicit StreamExecutor(std::vector<FittedFilter> stages);

    // The chunk's output; nothing when a barrier stage kept the chunk.
    Result<std::optional<Value>> process_chunk(Value chunk);

    // Runs the held-back chunks through the barrier and every stage after it;
    // nothing when no barrier held a chunk.
    Result<std::optional<Value>> flush();

    const std::vector<FittedFilter>& stages() const { return stages_; }
    const std::vector<FilterStreamState>& states() const { return states_; }
    std::uint64_t chunk_count() const { return chunk_count_; }

    // An optional cache for independent outputs and evolving checkpoints; empty
    // unless a caller sets one.
    void set_cache(CacheStorePtr cache) { cache_ = std::move(cache); }
    const CacheStorePtr& cache() const { return cache_; }

private:
    Result<Value> run_independent(const FittedFilter& stage, const Value& current);
    void checkpoint(const FittedFilter& stage, StreamMode mode, const Value& output);

    std::vector<FittedFilter> stages_;
    std::vector<FilterStreamState> states_;
    CacheStorePtr cache_;
    std::uint64_t chunk_count_ = 0;
};

// Joins a barrier's buffered tensors row-wise, in arrival order, into what a
// forward of the whole input would be handed: vectors into a vector, rows
// into rows of the chunks' width (1 and 0 included). A chunk without rows
// joins with any other whatever its width; when every chunk is without rows
// the first is the result. Fails when a buffered value is not a tensor, when
// the chunks' widths differ (a vector beside rows of one value included), or
// when the joined shape would otherwise not describe its values (a chunk
// without dimensions or with more than two). `node_id` names the barrier in
// errors.
Result<Tensor> concat_barrier_buffer(const std::string& node_id, const std::vector<Value>& buffer);

// Error text for a barrier buffer that holds a non-tensor value.
inline constexpr const char* kBarrierNonTensor = "barrier buffer contains non-tensor values";

}  // namespace vorn::runtime
