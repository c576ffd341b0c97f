// A served worker on 127.0.0.1 with an ephemeral port, in a temporary
// directory of its own, with a Shutdown that is
// counted instead of ending the test process.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "common/hang_deadline.hpp"
#include "vorn/server/worker_server.hpp"
#include "vorn/store/disk_space.hpp"

namespace vorn::server::test {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("vorn-server-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a stored file look last written `age` ago: the store expires by file time.
inline void make_older(const std::filesystem::path& file, std::chrono::seconds age) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
}

// A stream's grace for a continuation in the tests that check that its
// client's going ends it: longer than any wait of theirs, so that only the
// going can end it while they wait. (How soon it ends is measured in
// bench/interrupt_bench.py.)
inline constexpr std::chrono::hours kNeverInATest{24};

// What the fixture's worker announces unless a test says otherwise: more
// memory than any test machine has, so that the server's own memory bounds
// are the machine's.
inline constexpr std::uint64_t kServedWorkerRam = std::uint64_t{1} << 40;

struct ServedConfig {
    std::optional<std::string> token;
    std::chrono::steady_clock::duration expiry_interval = std::chrono::seconds(300);
    unsigned io_threads = 2;
    unsigned blocking_threads = 4;
    ConnectionLimits limits;
    std::chrono::steady_clock::duration stream_check_interval = kStreamCheckInterval;
    std::chrono::steady_clock::duration stream_orphan_grace = kStreamOrphanGrace;
    // The memory the worker announces, as a `memory` given at start-up leaves it.
    std::uint64_t ram_bytes = kServedWorkerRam;
    // How the store measures its file system; empty: the real one.
    store::DiskProbe disk_probe;
    // The tags it announces (its registration repeats them).
    std::vector<std::string> tags = {"cpu", "test"};
};

struct ServedWorker {
    using Config = ServedConfig;

    // `root`: where the worker's directories go instead of the fixture's
    // own temporary directory (a test's own file system, say).
    explicit ServedWorker(Config config = {}, std::optional<std::filesystem::path> root = std::nullopt) {
        Capabilities caps;
        caps.cpu_cores = 2;
        caps.ram_bytes = config.ram_bytes;
        caps.tags = std::move(config.tags);
        Worker worker("w-test", caps, root ? *root : dir.path());
        if (config.disk_probe) worker.store_writes().set_disk_probe(std::move(config.disk_probe));
        auto state = std::make_shared<ServerState>(std::move(worker), dir.path() / "work", std::move(config.token));
        ServerOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        options.io_threads = config.io_threads;
        options.blocking_threads = config.blocking_threads;
        options.expiry_interval = config.expiry_interval;
        options.limits = config.limits;
        options.stream_check_interval = config.stream_check_interval;
        options.stream_orphan_grace = config.stream_orphan_grace;
        options.on_shutdown = [s = shutdowns] { ++*s; };
        auto started = WorkerServer::start(std::move(state), std::move(options));
        if (!started) throw std::runtime_error(started.error().message());
        server = std::move(*started);
    }

    std::uint16_t port() const { return server->port(); }
    ServerState& state() const { return *server->state(); }
    std::filesystem::path store_dir() const { return state().local_store->base_dir(); }
    std::size_t stored_files() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(store_dir())) ++n;
        return n;
    }

    // Polls `pred` until it holds or the hang deadline passes.
    template <typename F>
    static bool eventually(F pred, std::chrono::milliseconds limit = test_support::kHangDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TempDir dir;
    std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<WorkerServer> server;
};

}  // namespace vorn::server::test
