// Upload then download of a tensor of 1,000,000 floats through a worker served
// on loopback ("/upload" with a JSON or MessagePack body, then "/download" of
// the reference it answers), against the codec doing in-process what the two
// legs do: decode the body and encode the stored form, then decode the stored
// form and encode the answer. bench/worker_server_bench.py prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/server/worker_server.hpp"

namespace {

using namespace vorn;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kCount = 1'000'000;

const Value& tensor() {
    static const Value v = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        std::vector<double> values(kCount);
        for (auto& d : values) d = dist(rng);
        return Value::tensor(std::move(values), {kCount});
    }();
    return v;
}

std::string body_of(bool msgpack) {
    if (!msgpack) return value_to_json_text(tensor());
    const auto bytes = value_to_msgpack(tensor());
    return {bytes.begin(), bytes.end()};
}

std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// A served worker in a temporary directory for the whole run.
struct Served {
    Served() {
        dir = std::filesystem::temp_directory_path() / ("vorn-server-bench-" + std::to_string(std::random_device{}()));
        server::Worker worker("bench", Capabilities{}, dir);
        auto state = std::make_shared<server::ServerState>(std::move(worker), dir / "work", std::nullopt);
        server::ServerOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        server = std::move(*server::WorkerServer::start(std::move(state), options));
    }
    ~Served() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<server::WorkerServer> server;
};

std::string exchange(beast::tcp_stream& stream, http::request<http::string_body>& req) {
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream, buffer, parser);
    if (parser.get().result_int() != 200) throw std::runtime_error("request failed");
    return std::move(parser.get().body());
}

void BM_WorkerUploadDownload(benchmark::State& st) {
    static Served served;
    const bool msgpack = st.range(0) == 1;
    const std::string body = body_of(msgpack);
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), served.server->port()));
    for (auto _ : st) {
        http::request<http::string_body> up(http::verb::post, "/upload", 11);
        up.body() = body;
        const auto ref = exchange(stream, up);
        http::request<http::string_body> down(http::verb::get, "/download?ref=" + url_encode(ref), 11);
        auto text = exchange(stream, down);
        benchmark::DoNotOptimize(text.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_WorkerUploadDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two legs' codec work alone: decode the body, encode the stored form;
// decode the stored form, encode the answer.
void BM_CodecTwoLegs(benchmark::State& st) {
    const bool msgpack = st.range(0) == 1;
    const std::string body = body_of(msgpack);
    for (auto _ : st) {
        auto value = msgpack ? value_from_msgpack(std::span(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                            body.size()))
                             : value_from_json_text(body);
        const auto stored = value_to_json_text(*value);
        auto back = value_from_json_text(stored);
        auto text = value_to_json_text(*back);
        benchmark::DoNotOptimize(text.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_CodecTwoLegs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
