// CancelToken: set when the connection that asked for a piece of work has
// closed before that work answered: the answer has nowhere to go. The
// WebSocket session makes one per frame whose work runs off the I/O threads
// and cancels it when its connection ends first. Work that has not started is
// dropped; running work may register a callback (for instance to end the
// child it waits on), which runs on the thread that cancels.
//
// A stopping worker cancels running work the same way, but its client is
// still there: such work answers kWorkerShuttingDown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

namespace vorn::server {

// The failure that work ended by a stopping worker answers its client with.
inline constexpr std::string_view kWorkerShuttingDown = "worker shutting down";

class CancelToken {
public:
    using CallbackId = std::uint64_t;

    enum class Reason { ClientGone, WorkerStopping };

    // Runs every registered callback once; later calls do nothing (the
    // first reason stays).
    void cancel(Reason why = Reason::ClientGone) {
        std::map<CallbackId, std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            stopping_ = why == Reason::WorkerStopping;
            callbacks.swap(callbacks_);
        }
        for (auto& [id, f] : callbacks) f();
    }

    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Cancelled because the worker stops: the client waits for an answer.
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Registers `f` to run at cancel(); runs it at once when the token is
    // already cancelled (and then answers 0).
    CallbackId on_cancel(std::function<void()> f) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                callbacks_.emplace(++next_id_, std::move(f));
                return next_id_;
            }
        }
        f();
        return 0;
    }

    // Unregisters a callback whose work has finished. One that a concurrent
    // cancel() has already taken may still be running.
    void forget(CallbackId id) {
        std::lock_guard lock(mutex_);
        callbacks_.erase(id);
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    bool stopping_ = false;
    CallbackId next_id_ = 0;
    std::map<CallbackId, std::function<void()>> callbacks_;
};

// A callback registered on a token for as long as this object lives (the
// work it ends has finished when it goes); none when the token is null.
class ScopedCancelCallback {
public:
    ScopedCancelCallback(CancelToken* token, std::function<void()> f) : token_(token) {
        if (token_) id_ = token_->on_cancel(std::move(f));
    }
    ~ScopedCancelCallback() {
        if (token_ && id_) token_->forget(id_);
    }
    ScopedCancelCallback(const ScopedCancelCallback&) = delete;
    ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

private:
    CancelToken* token_;
    CancelToken::CallbackId id_ = 0;
};

}  // namespace vorn::server
