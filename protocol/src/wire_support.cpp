/*
 * Parses text into a JSON document, giving a default-constructed Json when parsing fails.
 */
#include "vorn/protocol/wire_support.hpp"

#include "vorn/wire/json_reader.hpp"

namespace vorn::protocol {

wire::Json document_from_text(std::string_view text) {
    auto doc = wire::parse_json(text);
    return doc ? std::move(*doc) : wire::Json();
}

}  // namespace vorn::protocol
