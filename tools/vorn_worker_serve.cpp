// Serves a real worker for peer tests and benchmarks: binds 127.0.0.1 (or
// --host) on --port (0: the system picks), prints the bound port on one line
// and serves until killed or told to shut down. The token, when wanted, comes
// from the environment variable VORN_WORKER_TOKEN (set and empty is the empty
// token), so it never shows in a process listing.
//
//   vorn_worker_serve [--port N] [--host H] [--worker-id ID] [--temp-root DIR] [--work-root DIR]
//                     [--io-threads N] [--max-upload-bytes N] [--memory-budget-bytes N]
//                     [--store-disk-bytes N]
//
// --store-disk-bytes bounds the worker's store as if it were alone on a file
// system of N bytes (store::simulated_disk), so that tests reach the bound
// with a few values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "vorn/protocol/capabilities.hpp"
#include "vorn/server/worker_server.hpp"
#include "vorn/store/disk_space.hpp"

namespace {

int usage() {
    std::fputs("usage: vorn_worker_serve [--port N] [--host H] [--worker-id ID] [--temp-root DIR] [--work-root DIR]\n"
               "                         [--io-threads N] [--max-upload-bytes N] [--memory-budget-bytes N]\n"
               "                         [--store-disk-bytes N]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vorn::server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    std::string worker_id = "vorn-test-worker";
    std::filesystem::path temp_root = std::filesystem::temp_directory_path();
    std::filesystem::path work_root = "/tmp/vorn-work";
    std::optional<std::uint64_t> store_disk_bytes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (arg == "--host") {
            options.host = value;
        } else if (arg == "--worker-id") {
            worker_id = value;
        } else if (arg == "--temp-root") {
            temp_root = value;
        } else if (arg == "--io-threads") {
            options.io_threads = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--max-upload-bytes") {
            options.limits.max_upload_bytes = std::stoull(value);
        } else if (arg == "--memory-budget-bytes") {
            options.limits.memory_budget_bytes = std::stoull(value);
        } else if (arg == "--store-disk-bytes") {
            store_disk_bytes = std::stoull(value);
        } else if (arg == "--work-root") {
            work_root = value;
        } else {
            return usage();
        }
    }
    std::optional<std::string> token;
    if (const char* t = std::getenv("VORN_WORKER_TOKEN")) token = t;

    vorn::Capabilities caps;
    caps.cpu_cores = std::thread::hardware_concurrency();
    caps.tags = {"cpu"};
    vorn::server::Worker worker(worker_id, caps, temp_root);
    if (store_disk_bytes) worker.store_writes().set_disk_probe(vorn::store::simulated_disk(*store_disk_bytes));
    auto state = std::make_shared<vorn::server::ServerState>(std::move(worker), work_root, std::move(token));
    auto server = vorn::server::WorkerServer::start(std::move(state), options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    (*server)->wait();
    return 0;
}
