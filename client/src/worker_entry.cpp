/*
 * Turns a worker's configured address into the URLs used to reach it, and picks the worker that
 * should run a graph. Both URL forms start from the address without its trailing slashes, so a
 * path can be appended directly.
 */
#include "vorn/client/worker_entry.hpp"

#include <algorithm>

#include "vorn/core/url_query.hpp"

namespace vorn::client {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    // `from` must not be empty: it would match at every position and the loop would not end.
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

std::string_view worker_base(std::string_view address) {
    const std::size_t scheme = address.find("://");
    const std::size_t keep = scheme == std::string_view::npos ? 0 : scheme + 3;
    while (address.size() > keep && address.back() == '/') address.remove_suffix(1);
    return address;
}

std::string http_base(std::string_view address) {
    return replace_all(replace_all(std::string(worker_base(address)), "ws://", "http://"), "wss://", "https://");
}

std::string ws_url(std::string_view address, const std::optional<std::string>& token) {
    std::string url = std::string(worker_base(address)) + "/ws";
    return token ? with_query(std::move(url), {{"token", *token}}) : url;
}

std::string target_tag(const Graph& graph) {
    for (const Node& node : graph.nodes) {
        if (node.target) return *node.target;
    }
    return std::string(kDefaultTag);
}

// An unmatched tag falls back to the first worker. The pointer refers into `workers`, which must
// outlive it unchanged.
Result<const WorkerEntry*> choose_worker(const std::vector<WorkerEntry>& workers, std::string_view tag) {
    if (workers.empty()) return std::unexpected(VornError::other(std::string(kNoWorkers)));
    if (tag != kDefaultTag) {
        for (const WorkerEntry& w : workers) {
            if (std::find(w.tags.begin(), w.tags.end(), tag) != w.tags.end()) return &w;
        }
    }
    return &workers.front();
}

}  // namespace vorn::client
