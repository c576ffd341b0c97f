/*
 * Checks how a worker's address is turned into the URLs used to reach it, and how a graph leads to
 * a worker. Address cases run through tables of input and expected text, covering scheme
 * replacement, trailing slashes and token encoding. Choice takes two steps: a tag is read from the
 * graph's nodes, then a worker list is searched for that tag. Each step is tested by itself, with
 * the fallback used when nothing matches.
 */
#include "vorn/client/worker_entry.hpp"

#include <gtest/gtest.h>

namespace vorn::client {
namespace {

TEST(WorkerAddress, HttpBaseReplacesWebSocketSchemesEverywhere) {
    const std::pair<const char*, const char*> cases[] = {
        {"ws://h:1", "http://h:1"},
        {"wss://h:443", "https://h:443"},
        {"http://h:1", "http://h:1"},
        {"https://h", "https://h"},
        {"h:1", "h:1"},
        {"ws://h/", "http://h"},
        {"ws://h:1//", "http://h:1"},
        {"ws://h/prefix/", "http://h/prefix"},
        {"ws://h/ws://x", "http://h/http://x"},
        {"wss://a/wss://b", "https://a/https://b"},
        {"WS://h", "WS://h"},
    };
    for (const auto& [address, base] : cases) {
        EXPECT_EQ(http_base(address), base) << address;
    }
}

TEST(WorkerAddress, SessionUrlCarriesTheTokenFormEncoded) {
    EXPECT_EQ(ws_url("ws://h:1", std::nullopt), "ws://h:1/ws");
    // A trailing slash names the same worker: its session is still "/ws".
    EXPECT_EQ(ws_url("ws://h:1/", std::nullopt), "ws://h:1/ws");
    // Form encoding writes a space as "+", while "&" and "#" become "%26" and "%23" so they cannot
    // end the value early. An empty token still yields "?token=", unlike an absent one, which
    // yields no query.
    EXPECT_EQ(ws_url("ws://h:1/", std::string("t")), "ws://h:1/ws?token=t");
    EXPECT_EQ(ws_url("ws://h:1", std::string("a&b#c d")), "ws://h:1/ws?token=a%26b%23c+d");
    EXPECT_EQ(ws_url("ws://h:1", std::string()), "ws://h:1/ws?token=");
}

// Builds one node per entry, in order, with ids "n0", "n1" and so on; nullopt leaves that node
// without a target.
Graph graph_with_targets(std::vector<std::optional<std::string>> targets) {
    Graph g;
    int i = 0;
    for (auto& t : targets) {
        Node n = Node::filter_with_id("n" + std::to_string(i), "n" + std::to_string(i));
        n.target = std::move(t);
        g.add_node(std::move(n));
        ++i;
    }
    return g;
}

TEST(WorkerAddress, TheBaseDropsTheSlashesThatEndItAndNoMore) {
    const std::pair<const char*, const char*> cases[] = {
        {"ws://h:1", "ws://h:1"},   {"ws://h:1/", "ws://h:1"}, {"ws://h:1///", "ws://h:1"},
        {"wss://h/p/", "wss://h/p"}, {"ws://", "ws://"},       {"ws:///", "ws://"},
        {"h:1/", "h:1"},             {"", ""},
    };
    for (const auto& [address, base] : cases) {
        EXPECT_EQ(worker_base(address), base) << address;
    }
}

// Nodes without a target are skipped, and targets after the first one found have no effect.
TEST(WorkerChoice, FollowsTheFirstTargetedNode) {
    EXPECT_EQ(target_tag(Graph{}), "default");
    EXPECT_EQ(target_tag(graph_with_targets({std::nullopt, std::nullopt})), "default");
    EXPECT_EQ(target_tag(graph_with_targets({std::nullopt, "gpu", "cpu"})), "gpu");
    EXPECT_EQ(target_tag(graph_with_targets({"local"})), "local");
}

// Tags match exactly: "GPU" and "gpu " both miss "gpu" and fall back to the first worker. The tag
// "default" goes to the first worker too, whatever tags the others carry. An empty list is an
// error, as there is nothing to fall back to.
TEST(WorkerChoice, TakesTheFirstWorkerWithTheTagElseTheFirstWorker) {
    const std::vector<WorkerEntry> workers = {
        {"ws://a", std::nullopt, {}},
        {"ws://b", "tb", {"gpu", "default"}},
        {"ws://c", std::nullopt, {"gpu"}},
    };
    const std::pair<const char*, const char*> cases[] = {
        {"default", "ws://a"},  // even though b carries "default"
        {"gpu", "ws://b"},
        {"GPU", "ws://a"},
        {"gpu ", "ws://a"},
        {"tpu", "ws://a"},
    };
    for (const auto& [tag, address] : cases) {
        auto chosen = choose_worker(workers, tag);
        ASSERT_TRUE(chosen);
        EXPECT_EQ((*chosen)->address, address) << tag;
    }
    auto none = choose_worker({}, "default");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no workers available");
}

}  // namespace
}  // namespace vorn::client
