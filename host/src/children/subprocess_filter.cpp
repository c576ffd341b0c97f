#include "vorn/host/children/subprocess_filter.hpp"

#include <array>
#include <random>
#include <string_view>

#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::host {
namespace {

VornError no_child() { return VornError::other("python process unusable: no child"); }

}  // namespace

SubprocessFilter::SubprocessFilter(std::string node_id, PythonProcessPtr process, bool trainable,
                                   std::span<const std::uint8_t> pickled, std::string python)
    : node_id_(std::move(node_id)),
      process_(std::move(process)),
      trainable_(trainable),
      pickled_(pickled.begin(), pickled.end()),
      python_(std::move(python)) {
    std::string_view pickled_text(reinterpret_cast<const char*>(pickled.data()), pickled.size());
    config_hash_ = CacheKey::from_parts({std::string_view(node_id_), pickled_text}).bytes();
    stream_mode_ = mode_in(process_.get());
}

StreamMode SubprocessFilter::mode_in(SharedPythonProcess* process) const {
    if (!process) return StreamMode::independent();
    MutexLock lock(process->mutex);
    return process->process.stream_mode(node_id_);
}

std::shared_ptr<SubprocessFilter> SubprocessFilter::in_process(PythonProcessPtr process) const {
    auto copy = std::make_shared<SubprocessFilter>(*this);
    copy->process_ = std::move(process);
    copy->stream_mode_ = copy->mode_in(copy->process_.get());
    return copy;
}

Result<Value> SubprocessFilter::fit(const Value& x, const Value* y) {
    if (!process_) return std::unexpected(no_child());
    MutexLock lock(process_->mutex);
    return process_->process.fit(node_id_, x, y);
}

Result<Value> SubprocessFilter::forward(const Value& x, const Value& state) {
    if (!process_) return std::unexpected(no_child());
    MutexLock lock(process_->mutex);
    if (held_ && state.is_empty()) return process_->process.forward_held(node_id_, x, *held_);
    return process_->process.forward(node_id_, x, state);
}

void SubprocessFilter::forward_ahead(const Value& x, const Value& state) const {
    if (!process_) return;
    if (held_ && state.is_empty()) {
        process_->forward_ahead_held(node_id_, x, *held_);
    } else {
        process_->forward_ahead(node_id_, x, state);
    }
    // With no command in flight nobody would write it before its turn.
    if (process_->mutex.try_lock()) {
        process_->process.write_announced();
        process_->mutex.unlock();
    }
}

Result<std::shared_ptr<SubprocessFilter>> SubprocessFilter::holding(const Value& state) const {
    if (!process_) return std::unexpected(no_child());
    std::uint64_t held = 0;
    {
        MutexLock lock(process_->mutex);
        VORN_TRY(held, process_->process.hold_state(node_id_, state));
    }
    auto copy = std::make_shared<SubprocessFilter>(*this);
    copy->held_ = held;
    // An output made with the held state is never found under the key of
    // one made with another (or with none): the key is this hold's own, drawn
    // at random, as hashing the state would mean writing its whole text.
    std::array<std::uint32_t, 4> nonce{};
    std::random_device random;
    for (std::uint32_t& word : nonce) word = random();
    copy->config_hash_ = CacheKey::from_parts({as_bytes_view(config_hash_), "held state",
                                               std::string_view(reinterpret_cast<const char*>(nonce.data()),
                                                                sizeof nonce)})
                             .bytes();
    return copy;
}

FilterMeta SubprocessFilter::meta() const {
    FilterMeta m;
    m.name = node_id_;
    m.cacheable = true;
    m.differentiable = trainable_;
    m.kind = trainable_ ? FilterKind::Trainable : FilterKind::Stateless;
    // The mode the filter's own object asks for, as its local node has it: a
    // barrier (a mean, a sort) must see the whole stream, not each chunk.
    m.stream_mode = stream_mode_;
    return m;
}

std::optional<Result<CompositeFit>> SubprocessFilter::composite_fit(const std::vector<std::string>& node_ids,
                                                                    const Value& x, const Value* y) {
    if (!process_) return Result<CompositeFit>(std::unexpected(no_child()));
    std::string nodes;
    for (const auto& id : node_ids) {
        if (!nodes.empty()) nodes += ',';
        nodes += id;
    }
    wire::log_event(wire::LogLevel::Info, "vornify_worker::python_process",
                      "Composite fit via subprocess nodes=" + wire::log_text(nodes));
    MutexLock lock(process_->mutex);
    return process_->process.composite_fit(node_ids, x, y);
}

}  // namespace vorn::host
