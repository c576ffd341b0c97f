#include "vorn/client/refusal.hpp"

#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::client {

std::string reply_excerpt(std::string_view text) {
    if (text.size() <= kReplyExcerptBytes) return std::string(text);
    std::size_t cut = kReplyExcerptBytes;
    // Never inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

std::optional<std::string> refusal_text(std::string_view frame_text) {
    auto doc = wire::parse_json(frame_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const wire::Json* error = doc->get("error");
    if (!error) return std::nullopt;
    if (error->is_string()) return error->as_string();
    return wire::to_text(*error);
}

}  // namespace vorn::client
