// vorn_store_tool: drives the stores and the request signer from the command
// line, so that tests in other languages can check them against independent
// peers (boto3, botocore, a real S3-compatible server).
//
//   vorn_store_tool sign --method M --host H --path P --time 20260102T030405Z
//                        --access-key A --secret-key S [--region R] [--header "Name: value"]...
//       reads the body on stdin; prints the headers the signer adds, one "name: value" a line
//   vorn_store_tool ref --from json|tree|msgpack --to json|document|msgpack|msgpack-keyed|debug
//       reads one reference on stdin (JSON text, JSON text read as a decoded
//       tree the way nested references are, or MessagePack bytes) and writes
//       it in the asked form (MessagePack as raw bytes)
//   vorn_store_tool local --dir D <op> ...
//   vorn_store_tool s3 --endpoint E --bucket B --access-key A --secret-key S
//                      [--prefix P] [--cache-dir D] [--ca-file F] [--timeout SECONDS] <op> ...
//   ops: put <key-hex>         value JSON on stdin; prints the reference's JSON
//        get <ref-json>        prints the value's JSON
//        exists <ref-json>     prints true or false
//        remove <ref-json>     prints ok
//        meta <ref-json>       prints {"kind":..,"n_rows":..,"row_shape":[..]}
//        rows <ref-json> <offset> <count>
//        config                prints the store's configuration
// A failure prints the error's text on stderr and exits with status 1; bad
// usage exits with status 2.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/store/s3_data_store.hpp"
#include "vorn/store/sigv4.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace {

using namespace vorn;

struct Args {
    std::map<std::string, std::string> options;
    std::vector<std::string> headers;
    std::vector<std::string> positional;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "usage error: " << why << "\n";
    std::exit(2);
}

[[noreturn]] void fail(const VornError& e) {
    std::cerr << e.message() << "\n";
    std::exit(1);
}

Args parse(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.starts_with("--")) {
            if (i + 1 >= argc) usage("missing value after " + s);
            if (s == "--header") {
                a.headers.push_back(argv[++i]);
            } else {
                a.options[s.substr(2)] = argv[++i];
            }
        } else {
            a.positional.push_back(std::move(s));
        }
    }
    return a;
}

std::string need(const Args& a, const std::string& name) {
    auto it = a.options.find(name);
    if (it == a.options.end()) usage("--" + name + " is required");
    return it->second;
}

std::string opt(const Args& a, const std::string& name, std::string def = {}) {
    auto it = a.options.find(name);
    return it == a.options.end() ? def : it->second;
}

std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

std::chrono::system_clock::time_point parse_amz_date(const std::string& s) {
    std::tm tm{};
    std::istringstream in(s);
    in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
    if (in.fail()) usage("--time must look like 20260102T030405Z");
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

int sign(const Args& a) {
    store::SigV4Request req;
    req.method = need(a, "method");
    req.host = need(a, "host");
    req.encoded_path = need(a, "path");
    for (const auto& line : a.headers) {
        auto colon = line.find(':');
        if (colon == std::string::npos) usage("--header wants \"Name: value\"");
        std::string value = line.substr(colon + 1);
        req.headers.push_back({line.substr(0, colon), value});
    }
    req.payload_hash = store::sha256_hex(read_stdin());
    const store::S3Credentials creds(need(a, "access-key"), need(a, "secret-key"));
    const store::SigV4Scope scope{opt(a, "region"), opt(a, "service", "s3"), parse_amz_date(need(a, "time"))};
    for (const auto& h : store::sign_v4(req, creds, scope)) std::cout << h.name << ": " << h.value << "\n";
    return 0;
}

CacheKey key_from_hex(const std::string& hex) {
    if (hex.size() != 64) usage("a key is 64 hexadecimal digits");
    Hash32 bytes{};
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return CacheKey(bytes);
}

DataRef ref_arg(const Args& a, std::size_t i) {
    if (a.positional.size() <= i) usage("a reference (JSON) is required");
    auto ref = data_ref_from_json_text(a.positional[i]);
    if (!ref) usage("bad reference: " + ref.error().message());
    return *ref;
}

std::uint64_t number_arg(const Args& a, std::size_t i) {
    if (a.positional.size() <= i) usage("a number is required");
    return std::stoull(a.positional[i]);
}

std::string optional_text_json(const std::optional<std::string>& s) {
    std::string out;
    if (s) wire::write_string(out, *s); else out = "null";
    return out;
}

int convert_ref(const Args& a) {
    const std::string input = read_stdin();
    const std::string from = need(a, "from");
    const std::string to = need(a, "to");
    wire::WireResult<DataRef> ref = std::unexpected(wire::WireError{});
    if (from == "json") {
        ref = data_ref_from_json_text(input);
    } else if (from == "tree") {
        auto tree = wire::parse_content(input);
        if (!tree) {
            std::cerr << tree.error().message() << "\n";
            return 1;
        }
        ref = data_ref_from_content(*tree);
    } else if (from == "msgpack") {
        ref = data_ref_from_msgpack(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
    } else {
        usage("--from is json, tree or msgpack");
    }
    if (!ref) {
        std::cerr << ref.error().message() << "\n";
        return 1;
    }
    if (to == "json") {
        std::cout << data_ref_to_json_text(*ref);
    } else if (to == "document") {
        std::cout << wire::to_text(data_ref_to_json_document(*ref));
    } else if (to == "msgpack" || to == "msgpack-keyed") {
        const auto bytes = data_ref_to_msgpack(*ref, to == "msgpack" ? wire::MsgPackLayout::Compact
                                                                      : wire::MsgPackLayout::Keyed);
        std::cout.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } else if (to == "debug") {
        std::cout << ref->debug();
    } else {
        usage("--to is json, document, msgpack, msgpack-keyed or debug");
    }
    return 0;
}

int run_op(const DataStore& store, const Args& a) {
    if (a.positional.empty()) usage("an operation is required");
    const std::string& op = a.positional[0];
    if (op == "put") {
        if (a.positional.size() < 2) usage("put wants a key");
        auto value = value_from_json_text(read_stdin());
        if (!value) usage("bad value: " + value.error().message());
        auto ref = store.put(key_from_hex(a.positional[1]), *value);
        if (!ref) fail(ref.error());
        std::cout << data_ref_to_json_text(*ref) << "\n";
    } else if (op == "get") {
        auto v = store.get(ref_arg(a, 1));
        if (!v) fail(v.error());
        std::cout << value_to_json_text(*v) << "\n";
    } else if (op == "exists") {
        auto e = store.exists(ref_arg(a, 1));
        if (!e) fail(e.error());
        std::cout << (*e ? "true" : "false") << "\n";
    } else if (op == "remove") {
        auto r = store.remove(ref_arg(a, 1));
        if (!r) fail(r.error());
        std::cout << "ok\n";
    } else if (op == "meta") {
        auto m = store.meta(ref_arg(a, 1));
        if (!m) fail(m.error());
        std::cout << "{\"kind\":\"" << m->kind << "\",\"n_rows\":" << m->n_rows << ",\"row_shape\":[";
        for (std::size_t i = 0; i < m->row_shape.size(); ++i) std::cout << (i ? "," : "") << m->row_shape[i];
        std::cout << "]}\n";
    } else if (op == "rows") {
        auto v = store.get_rows(ref_arg(a, 1), number_arg(a, 2), number_arg(a, 3));
        if (!v) fail(v.error());
        std::cout << value_to_json_text(*v) << "\n";
    } else if (op == "config") {
        const auto& c = store.config();
        if (const auto* l = std::get_if<StorageConfig::Local>(&c.v)) {
            std::string path;
            wire::write_string(path, l->path);
            std::cout << "{\"Local\":{\"path\":" << path << "}}\n";
        } else if (const auto* s = std::get_if<StorageConfig::S3>(&c.v)) {
            std::string bucket, prefix;
            wire::write_string(bucket, s->bucket);
            wire::write_string(prefix, s->prefix);
            std::cout << "{\"S3\":{\"bucket\":" << bucket << ",\"prefix\":" << prefix
                      << ",\"region\":" << optional_text_json(s->region)
                      << ",\"endpoint\":" << optional_text_json(s->endpoint) << "}}\n";
        }
    } else {
        usage("unknown operation " + op);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("a command is required: sign, ref, local or s3");
    const std::string cmd = argv[1];
    Args a = parse(argc, argv, 2);
    if (cmd == "sign") return sign(a);
    if (cmd == "ref") return convert_ref(a);
    if (cmd == "local") {
        LocalDataStore store(need(a, "dir"));
        return run_op(store, a);
    }
    if (cmd == "s3") {
        S3StoreOptions options;
        options.http.ca_file = opt(a, "ca-file");
        if (auto t = opt(a, "timeout"); !t.empty()) {
            options.http.timeout_seconds = options.http.connect_timeout_seconds = std::stol(t);
        }
        std::string bucket = need(a, "bucket");
        std::string cache = opt(a, "cache-dir", S3DataStore::default_cache_dir(bucket).string());
        auto store = S3DataStore::create(bucket, opt(a, "prefix"), need(a, "endpoint"), need(a, "access-key"),
                                         need(a, "secret-key"), cache, options);
        if (!store) fail(store.error());
        return run_op(**store, a);
    }
    usage("unknown command " + cmd);
}
