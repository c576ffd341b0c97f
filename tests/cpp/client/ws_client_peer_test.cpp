// Peer check: a Python `websockets` server, started as a child with a time-out,
// reads what the client sends and reports it as JSON on its standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/hang_deadline.hpp"
#include "vorn/client/ws_client.hpp"
#include "vorn/wire/json_reader.hpp"

// POSIX leaves this declaration to the program; it passes the test's environment on to the child.
extern char** environ;

namespace vorn::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeerWait = test_support::kHangDeadline;

// HANG is not defined here: start() puts its assignment in front of the script. Port 0 lets the
// system choose a free port, which is printed as the first line. The second line is the report,
// printed once the connection has ended; setting done then lets the server stop.
constexpr const char* kPeerScript = R"PY(
import asyncio, json, sys
from websockets.asyncio.server import serve

async def main():
    done = asyncio.get_running_loop().create_future()
    async def handler(ws):
        got = []
        try:
            async for msg in ws:
                if isinstance(msg, str):
                    # The echo waits for the pong: the client answers a
                    # ping while it reads, without reporting it.
                    pong = await ws.ping(b"py")
                    try:
                        await asyncio.wait_for(pong, HANG)
                        got.append({"text": msg, "pong": True})
                    except asyncio.TimeoutError:
                        got.append({"text": msg, "pong": False})
                    await ws.send("echo:" + msg)
                else:
                    got.append({"binary": list(msg)})
                    await ws.send(bytes(reversed(msg)))
        except Exception:
            pass
        try:
            rcvd = ws.protocol.close_rcvd
            got.append({"path": ws.request.path, "close_code": rcvd.code if rcvd else None})
            print(json.dumps(got), flush=True)
        finally:
            done.set_result(None)
    async with serve(handler, "127.0.0.1", 0) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, HANG)

asyncio.run(main())
)PY";

// A child process with its standard output on a pipe; killed and reaped by
// the destructor if it is still running.
class PythonPeer {
public:
    // posix_spawn does not search PATH, so python has to be a path to the interpreter.
    bool start(const char* python) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 on standard
        // output does not carry the flag and stays open. With the parent's write end closed below,
        // the child's exit shows up as end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // The script's waits end at the test's hang deadline too.
        const std::string script =
            "HANG = " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPeerWait).count()) + "\n" +
            kPeerScript;
        const char* argv[] = {python, "-c", script.c_str(), nullptr};
        const int rc = posix_spawn(&pid_, python, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Kept even when the spawn failed, so that the destructor closes the read end.
        out_ = fds[0];
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from waiting for or
        // killing some other process.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // One line of the child's output, or none within the time-out.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        // A fixed deadline bounds the whole call, so output arriving in small pieces cannot extend
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before reading because one read may bring more than a line:
            // from "4001\n[{" this returns "4001" and keeps "[{" for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // At end of file or on an error, a last piece without a newline is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    ~PythonPeer() {
        if (pid_ > 0) {
            int status = 0;
            // Gives the child about a second (50 waits of 20 ms) to exit by itself; the call that
            // sees it exit also reaps it.
            for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            // Zero means still running. If the loop already reaped the child, waitpid returns -1
            // here and no signal is sent to a pid that may have been reused.
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }

private:
    // Stays -1 until a child has been started.
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Makes one text and one binary round trip, closes, and then compares the peer's report with what
// was sent.
TEST(WsClientPeer, PythonWebsocketsReadsWhatTheClientSends) {
#ifndef VORN_TEST_PYTHON
    GTEST_SKIP() << "no Python interpreter configured";
#else
    PythonPeer peer;
    ASSERT_TRUE(peer.start(VORN_TEST_PYTHON));
    auto port = peer.line(kPeerWait);
    // If the script fails early, for instance because the websockets package is not installed, its
    // output ends without a port line and the test is skipped instead of failing.
    if (!port) GTEST_SKIP() << "the Python websockets server did not start";

    auto client = WsClient::connect("ws://127.0.0.1:" + *port + "/ws?token=a%20b");
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client->send_text("héllo"));
    // This read also drives the ping exchange: the peer holds the echo back until the pong arrives
    // or its own wait runs out.
    auto echo = client->read(kPeerWait);
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(echo->kind, WsItem::Kind::Text);
    EXPECT_EQ(echo->data, "echo:héllo");

    const std::vector<std::uint8_t> bytes = {0, 7, 255};
    ASSERT_TRUE(client->send_binary(bytes));
    auto reversed = client->read(kPeerWait);
    ASSERT_TRUE(reversed) << reversed.error().message();
    EXPECT_EQ(reversed->kind, WsItem::Kind::Binary);
    // The length is given because the last byte is zero; without it the string would stop after
    // two bytes.
    EXPECT_EQ(reversed->data, std::string("\xff\x07\x00", 3));
    client->close();

    // Has to follow close(), since the peer prints its report only after its message loop ends.
    auto report = peer.line(kPeerWait);
    ASSERT_TRUE(report);
    auto doc = wire::parse_json(*report);
    ASSERT_TRUE(doc) << *report;
    const auto& got = doc->as_array();
    // One entry for each of the two messages, then one with the request path and close code.
    ASSERT_EQ(got.size(), 3u) << *report;
    EXPECT_EQ(got[0].get("text")->as_string(), "héllo");
    EXPECT_TRUE(got[0].get("pong")->as_bool());
    const auto& seen_bytes = got[1].get("binary")->as_array();
    ASSERT_EQ(seen_bytes.size(), 3u);
    EXPECT_EQ(seen_bytes[2].as_unsigned(), 255u);
    // The escape arrives as it was written: "%20" is neither decoded nor encoded again.
    EXPECT_EQ(got[2].get("path")->as_string(), "/ws?token=a%20b");
    EXPECT_EQ(got[2].get("close_code")->as_unsigned(), 1005u);  // a close frame without status
#endif
}

}  // namespace
}  // namespace vorn::client
