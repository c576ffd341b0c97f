/*
 * Turns the query strings of two kinds of request into parameter structs, or into an error text
 * that starts with a shared prefix. Pairs are split and decoded in one pass, then matched by name
 * against a fixed list whose order decides the index each caller reads. Unknown keys are ignored,
 * while a known key given twice is refused.
 */
#include "vorn/server/query_params.hpp"

#include <array>
#include <utility>

namespace vorn::server {

namespace {

constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

// Calls `on_pair(key, value)` for every non-empty pair, in order.
template <typename F>
void for_each_pair(std::string_view query, F&& on_pair) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        // Splitting comes before decoding, so an encoded '&' or '=' stays part of its key or
        // value. "a=1&&b" yields (a, 1) and then (b, empty).
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            on_pair(form_decode(pair), std::string{});
        } else {
            // Only the first '=' separates: "token=x=y" gives the value "x=y".
            on_pair(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
        }
    }
}

// Fills the declared fields by name; the first key given twice is the error.
template <std::size_t N>
std::expected<std::array<std::optional<std::string>, N>, std::string> read_fields(
    std::string_view query, const std::array<std::string_view, N>& names) {
    std::array<std::optional<std::string>, N> fields;
    std::optional<std::string> error;
    for_each_pair(query, [&](std::string key, std::string value) {
        // The walk over the pairs cannot be stopped from here, so later pairs are skipped to keep
        // the first error.
        if (error) return;
        for (std::size_t i = 0; i < N; ++i) {
            if (key != names[i]) continue;
            // Presence counts, not content: "token=&token=x" is already a duplicate.
            if (fields[i]) {
                error = std::string(kPrefix) + "duplicate field `" + std::string(names[i]) + "`";
            } else {
                fields[i] = std::move(value);
            }
            return;
        }
    });
    if (error) return std::unexpected(std::move(*error));
    return fields;
}

}  // namespace

std::expected<WsParams, std::string> parse_ws_params(std::string_view query) {
    auto fields = read_fields<1>(query, {"token"});
    if (!fields) return std::unexpected(std::move(fields).error());
    return WsParams{std::move((*fields)[0])};
}

std::expected<DownloadParams, std::string> parse_download_params(std::string_view query) {
    auto fields = read_fields<2>(query, {"ref", "token"});
    if (!fields) return std::unexpected(std::move(fields).error());
    // "ref=" passes this check, as an empty value is still present.
    if (!(*fields)[0]) return std::unexpected(std::string(kPrefix) + "missing field `ref`");
    return DownloadParams{std::move(*(*fields)[0]), std::move((*fields)[1])};
}

}  // namespace vorn::server
