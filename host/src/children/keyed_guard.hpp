// KeyedGuard: what a keeper job about a key does when it throws, for every
// part of the keeper (the take, the ender, the starter, the template maker).
// It holds only references, and touches the table and the ender through
// their own locks.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "template_table.hpp"

namespace vorn::host {

class ChildEnder;

class KeyedGuard {
public:
    KeyedGuard(TemplateTable& templates, ChildEnder& ender) : templates_(templates), ender_(ender) {}

    // Runs `f`; what it throws is logged with what it was doing, and `key`
    // (when given) is left refused for a while: whatever it was making is
    // given up, so nothing waits on an answer that will not come. Nothing
    // escapes, not even a log sink's own exception.
    template <class F>
    void operator()(const std::string& key, std::string_view doing, F&& f) const noexcept {
        try {
            f();
        } catch (...) {
            failed(key, doing, std::current_exception());
        }
    }

private:
    void failed(const std::string& key, std::string_view doing, const std::exception_ptr& e) const noexcept;

    TemplateTable& templates_;
    ChildEnder& ender_;
};

}  // namespace vorn::host
