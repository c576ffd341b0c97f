/*
 * Turns a captured exception into text by rethrowing it and matching std::exception, then string
 * types; a null pointer or an unmatched type gives kUnknownPanic.
 */
#include "vorn/runtime/panic.hpp"

#include <string_view>

namespace vorn {

std::string panic_text(std::exception_ptr e) {
    if (!e) return kUnknownPanic;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (std::string_view s) {
        return std::string(s);
    } catch (const char* s) {
        return s ? std::string(s) : std::string(kUnknownPanic);
    } catch (...) {
        return kUnknownPanic;
    }
}

}  // namespace vorn
