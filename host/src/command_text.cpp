#include "command_text.hpp"

#include "vorn/store/file_io.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::host {

std::string start_error_text(const VornError& error) {
    if (error.kind() == VornError::Kind::Io) return store::os_error_text(error.io_error().value());
    return error.message();
}

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) break;
        const std::size_t authority = scheme_end + 3;
        std::size_t end = authority;
        while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' &&
               text[end] != '\r' && text[end] != '"' && text[end] != '\'') {
            ++end;
        }
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        out.append(text.substr(pos, authority - pos));
        if (at != std::string_view::npos) {
            out.append("****");
            out.append(text.substr(authority + at, end - authority - at));
        } else {
            out.append(text.substr(authority, end - authority));
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string output_text(std::string_view bytes) { return mask_url_credentials(wire::utf8_lossy(bytes)); }

}  // namespace vorn::host
