// A message is kept in memory as it arrives, however large, while the
// budget has room for it: only what would wait for room is set aside on
// disk ($TMPDIR). Every message over 16 MiB once went to disk, and a worker
// with its memory free but a small $TMPDIR refused a chunk of 17 MiB ("no
// room for it in memory or on disk").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/fake_tools.hpp"
#include "raw_ws_peer.hpp"
#include "server_fixture.hpp"
#include "server_test_support.hpp"
#include "small_file_system.hpp"

namespace vorn::server::test {
namespace {

// A Ping text padded with blanks to `size` bytes: it decodes to almost
// nothing.
std::string padded_ping(std::size_t size) {
    std::string ping = R"({"type":"Ping"})";
    ping.resize(size, ' ');
    return ping;
}

TEST(MessageInMemory, ALargeMessageTheBudgetHasRoomForNeedsNoDisk) {
    TempDir dir;
    // Room on disk for none of it.
    SmallFileSystem small(dir.path() / "tmp", std::uint64_t{1} << 20);
    MOUNT_OR_SKIP(small);
    const host::test::ScopedEnv tmpdir("TMPDIR", small.path().string());
    const std::string ping = padded_ping(std::size_t{20} << 20);
    struct Case {
        const char* name;
        std::size_t frame;
    };
    const std::vector<Case> cases = {
        {"in one frame", ping.size()},
        // As the package's client sends it.
        {"in frames of 1 MiB", std::size_t{1} << 20},
    };
    ServedConfig config;
    config.limits.memory_budget_bytes = std::uint64_t{256} << 20;
    ServedWorker w(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsPeer peer(w.port());
        ASSERT_TRUE(peer.upgraded());
        for (std::size_t at = 0; at < ping.size(); at += c.frame) {
            const bool last = at + c.frame >= ping.size();
            ASSERT_TRUE(peer.send_frame(at == 0 ? kTextOpcode : kContinuationOpcode, last,
                                        std::string_view(ping).substr(at, c.frame)));
        }
        const auto reply = peer.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"type":"Pong"})") << "close " << reply->close_code() << ": "
                                                         << reply->close_reason();
        peer.close();
        EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
    }
    EXPECT_LE(w.server->memory_held_peak(), config.limits.memory_budget_bytes);
}

}  // namespace
}  // namespace vorn::server::test
