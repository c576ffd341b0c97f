// KeyedGuard's catch: what a keeper job about a key threw is logged, and the
// key abandoned in the table, what that drops ended.
#include "keyed_guard.hpp"

#include "child_ender.hpp"
#include "keeper_log.hpp"

namespace vorn::host {
namespace {

std::string python_of_key(const std::string& key) { return key.substr(0, key.find('\n')); }

}  // namespace

void KeyedGuard::failed(const std::string& key, std::string_view doing, const std::exception_ptr& e) const noexcept {
    keeper_log_guarded(wire::LogLevel::Error, [&] {
        return "the keeper failed while " + std::string(doing) +
               (key.empty() ? std::string() : " (key " + python_of_key(key) + ")") + ": " + exception_text(e) +
               "; the worker goes on";
    });
    if (!key.empty()) {
        try {
            TemplateTable::Dropped dropped;
            templates_.abandon(key, "the keeper failed while " + std::string(doing), dropped);
            ender_.drop_later(dropped);
        } catch (...) {
            // Nothing more to leave in order: the log above says what happened.
        }
    }
}

}  // namespace vorn::host
