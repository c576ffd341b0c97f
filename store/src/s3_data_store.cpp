/*
 * Stores values as objects in one S3 bucket over signed HTTP requests, with a local directory as a
 * cache of their encoded text. Each exchange with the server goes through request(), which builds,
 * signs and sends it; failure_text() turns a bad outcome into an error message with the secret key
 * masked. put() and fetch() fill the cache after the server has answered well, fetch() reads it
 * before asking the server, and remove() clears it. References that name an object directly pass
 * own_object_key() first, which ties them to this store's bucket.
 */
#include "vorn/store/s3_data_store.hpp"

#include <chrono>

#include "vorn/store/file_io.hpp"
#include "vorn/store/stored_value.hpp"

namespace vorn {

namespace {

constexpr std::string_view kContentType = "application/octet-stream";
constexpr std::size_t kExcerptBytes = 200;

std::unexpected<VornError> store_error(std::string text) {
    return std::unexpected(VornError::data_store(std::move(text)));
}

// Accepts exactly 64 lowercase hex digits, the length of a SHA-256 in hex. Such a name holds no
// slash or dot, so it can serve as a file name as it stands.
bool is_hex_key_name(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A plain text search, not an XML parser: it finds the first element written without attributes
// and leaves entities undecoded. For "<Error><Code>NoSuchKey</Code></Error>" and "Code" it gives
// "NoSuchKey". A missing, unclosed or empty element gives an empty view; otherwise the view points
// into body and lives no longer than it does.
std::string_view xml_element(std::string_view body, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t at = body.find(open);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + open.size();
    const std::size_t to = body.find(close, from);
    return to == std::string_view::npos ? std::string_view{} : body.substr(from, to - from);
}

// What an error answer says, shortly: S3's own "<Code>: <Message>" when the
// body is an S3 error document, else the start of the body on one line.
// Always UTF-8 text, even when the cut falls inside a character or the
// body is binary, so that the error stays text wherever it goes.
std::string excerpt(std::string_view body) {
    const std::string_view code = xml_element(body, "Code");
    if (!code.empty()) {
        // Code and message are cut separately, so the joined text holds at most 200 + 2 + 200
        // bytes before it is made valid UTF-8.
        std::string out(code.substr(0, kExcerptBytes));
        const std::string_view message = xml_element(body, "Message");
        if (!message.empty()) out += ": " + std::string(message.substr(0, kExcerptBytes));
        return store::text_lossy(out);
    }
    std::string out;
    for (char c : body.substr(0, kExcerptBytes)) {
        out.push_back((c == '\n' || c == '\r' || c == '\t') ? ' ' : c);
    }
    out = store::text_lossy(out);
    // The dots mark a cut: a body of exactly 200 bytes gets none, one of 201 does.
    if (body.size() > kExcerptBytes) out += "...";
    return out;
}

}  // namespace

// Checks and splits its arguments before a store exists, so that bad settings come back as an
// error and not as a half-built object.
Result<std::shared_ptr<S3DataStore>> S3DataStore::create(std::string bucket, std::string prefix, std::string endpoint,
                                                         std::string access_key, std::string secret_key,
                                                         std::filesystem::path cache_dir, S3StoreOptions options) {
    store::create_dirs_quietly(cache_dir);

    if (bucket.empty()) return store_error("S3 bucket error: the bucket name is empty");
    if (bucket.find('/') != std::string::npos) return store_error("S3 bucket error: the bucket name holds a \"/\"");

    // Copies the bucket, prefix and endpoint as the caller gave them; the first two are moved away
    // further down.
    StorageConfig config{StorageConfig::S3{bucket, prefix, std::nullopt, endpoint}};

    // A bare host gets HTTPS; an explicit scheme is honoured as given.
    std::string scheme = "https://";
    std::string rest = endpoint;
    for (std::string_view given : {"http://", "https://"}) {
        // The two schemes cannot both match, as they differ at the fifth character, so their order
        // does not matter. The comparison is case-sensitive.
        if (rest.starts_with(given)) {
            scheme = std::string(given);
            rest.erase(0, given.size());
            break;
        }
    }
    while (rest.ends_with('/')) rest.pop_back();
    const std::size_t path_at = rest.find('/');
    Endpoint ep;
    ep.host = rest.substr(0, path_at);
    ep.origin = scheme + ep.host;
    ep.base_path = path_at == std::string::npos ? "" : rest.substr(path_at);
    if (ep.host.empty()) return store_error("S3 bucket error: the endpoint names no host");

    return std::shared_ptr<S3DataStore>(new S3DataStore(std::move(bucket), std::move(prefix), std::move(ep),
                                                        store::S3Credentials(std::move(access_key), std::move(secret_key)),
                                                        std::move(cache_dir), std::move(config), std::move(options)));
}

S3DataStore::S3DataStore(std::string bucket, std::string prefix, Endpoint endpoint, store::S3Credentials creds,
                         std::filesystem::path cache_dir, StorageConfig config, S3StoreOptions options)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      endpoint_(std::move(endpoint)),
      creds_(std::move(creds)),
      cache_dir_(std::move(cache_dir)),
      config_(std::move(config)),
      http_(std::move(options.http)) {}

// The bucket name is part of the directory name, so stores for different buckets do not share a
// cache by default. The error_code overload is used so that a system without a usable temporary
// directory falls back to /tmp instead of throwing.
std::filesystem::path S3DataStore::default_cache_dir(std::string_view bucket) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("vorn-s3-cache-" + std::string(bucket));
}

// The prefix test comes first and guards substr(), which throws when its start lies past the end
// of the key.
bool S3DataStore::is_own_key_name(std::string_view object_key) const {
    return object_key.starts_with(prefix_) && is_hex_key_name(object_key.substr(prefix_.size()));
}

// With the prefix "data/", the key "data/" plus 64 hex digits is cached under those digits alone.
// Other keys are hashed, so slashes or ".." in them cannot lead out of the cache directory.
// Callers ask caches_object() before they use the path for a key that came from outside.
std::filesystem::path S3DataStore::cache_path_for_object(std::string_view object_key) const {
    if (is_own_key_name(object_key)) return cache_dir_ / std::string(object_key.substr(prefix_.size()));
    return cache_dir_ / store::sha256_hex(object_key);
}

bool S3DataStore::caches_object(std::string_view object_key) const {
    // A CacheKey is a SHA-256 over length-prefixed parts, so the hash of a key
    // that spells out such parts (a little-endian length, whose high bytes are
    // NULs, then the part) is the hex name of that CacheKey's cache file.
    // Such a key would read and delete another value's file; it goes uncached.
    return is_own_key_name(object_key) || object_key.find('\0') == std::string_view::npos;
}

// Spells the path the same way as request() does for signing; a change to one has to be made in
// the other.
std::string S3DataStore::object_url(std::string_view object_key) const {
    return endpoint_.origin + endpoint_.base_path + "/" + store::uri_encode(bucket_, false) + "/" +
           store::uri_encode(object_key, true);
}

std::string S3DataStore::scrub(std::string text) const {
    const std::string& secret = creds_.secret_key();
    // An empty string is found at every position, so the loop below would never end.
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

// An error result means that no complete answer arrived. An HTTP error status comes back as an
// ordinary response, which is why callers test both the outcome and ok().
Result<store::HttpResponse> S3DataStore::request(std::string_view method, std::string_view object_key, std::string body,
                                                 std::string_view content_type) const {
    store::SigV4Request sreq;
    sreq.method = std::string(method);
    sreq.host = endpoint_.host;
    // This one string is both signed and put into the URL. If the two were encoded differently,
    // the server would compute another signature and refuse the request.
    sreq.encoded_path = endpoint_.base_path + "/" + store::uri_encode(bucket_, false) + "/" +
                        store::uri_encode(object_key, true);
    if (!content_type.empty()) sreq.headers.push_back({"Content-Type", std::string(content_type)});
    // Must be computed before the body is moved into the HTTP request below.
    sreq.payload_hash = store::sha256_hex(body);

    store::HttpRequest hreq;
    hreq.method = sreq.method;
    hreq.url = endpoint_.origin + sreq.encoded_path;
    // The host is part of what is signed, so it is sent explicitly, with the same text.
    hreq.headers.push_back({"Host", endpoint_.host});
    // Headers handed to the signer have to go out unchanged, or the signature would not match
    // them.
    for (const auto& h : sreq.headers) hreq.headers.push_back(h);
    for (auto& h : store::sign_v4(sreq, creds_, {"", "s3", std::chrono::system_clock::now()})) {
        hreq.headers.push_back(std::move(h));
    }
    hreq.body = std::move(body);
    return http_.send(hreq);
}

// Covers both ways to fail: a transport error gives its own text, an answer gives its status and a
// short excerpt of the body. Scrubbing comes last, so that it sees the text from either source.
std::string S3DataStore::failure_text(std::string_view method, const Result<store::HttpResponse>& outcome) const {
    std::string text = "S3 " + std::string(method) + " failed: ";
    if (!outcome) {
        text += outcome.error().text();
    } else {
        text += "HTTP status " + std::to_string(outcome->status);
        if (!outcome->body.empty()) text += ": " + excerpt(outcome->body);
    }
    return scrub(std::move(text));
}

// A key under another bucket name would otherwise be looked up in this bucket and could find an
// unrelated object.
Result<std::string> S3DataStore::own_object_key(const DataRef::S3& ref) const {
    if (ref.bucket != bucket_) {
        return store_error("S3 reference names bucket `" + ref.bucket + "`, but this store holds bucket `" + bucket_ +
                           "`");
    }
    // An empty key would address the bucket itself: GET lists it, HEAD finds
    // it, and DELETE removes the whole bucket when it is empty.
    if (ref.key.empty()) return store_error("S3 reference names no object: its key is empty");
    return ref.key;
}

Result<DataRef> S3DataStore::put(const CacheKey& key, const Value& value) const {
    auto text = store::encode_stored_value(value);
    if (!text) return store_error("serialize failed: " + text.error().text());
    const std::string object = object_key(key);
    auto outcome = request("PUT", object, *text, kContentType);
    // Returning before the cache write keeps the cache from holding a value that the server never
    // accepted.
    if (!outcome || !outcome->ok()) return store_error(failure_text("PUT", outcome));
    // The object is stored; a cache that cannot be written only costs a later download.
    (void)store::write_file_atomically(cache_path_for_object(object), *text);
    return DataRef::s3(bucket_, object);
}

Result<Value> S3DataStore::fetch(std::string_view object) const {
    // Tells whether the key may be cached at all, not whether a file is there. When it is false,
    // the path below is neither read nor written.
    const bool cached = caches_object(object);
    const auto cache_file = cache_path_for_object(object);
    // An existing file settles the matter without a request: if it cannot be read or decoded, that
    // error is returned and the server is not asked.
    if (cached && store::path_exists(cache_file)) {
        auto text = store::read_whole_file(cache_file);
        if (!text) return store_error(text.error().text());
        auto value = store::decode_stored_value(*text);
        if (!value) return store_error(value.error().text());
        return value;
    }
    // With no body the hash is that of empty content, and an empty content type leaves that header
    // out.
    auto outcome = request("GET", object, {}, {});
    if (!outcome || !outcome->ok()) return store_error(failure_text("GET", outcome));
    auto value = store::decode_stored_value(outcome->body);
    if (!value) return store_error("deserialize failed: " + value.error().text());
    // Only a body that decoded is cached, so a bad answer never poisons the cache.
    if (cached) (void)store::write_file_atomically(cache_file, outcome->body);
    return value;
}

Result<Value> S3DataStore::get(const DataRef& ref) const {
    switch (ref.kind()) {
        case DataRef::Kind::Local: {
            // A local reference is read straight from its own path; the object cache and the
            // server play no part.
            auto text = store::read_whole_file(ref.get_if<DataRef::Local>()->path);
            if (!text) return store_error(text.error().text());
            auto value = store::decode_stored_value(*text);
            if (!value) return store_error(value.error().text());
            return value;
        }
        case DataRef::Kind::S3: {
            VORN_TRY(std::string object, own_object_key(*ref.get_if<DataRef::S3>()));
            return fetch(object);
        }
        // Goes straight to fetch(): the object name is derived from the key, so there is no
        // foreign bucket or empty key to check for.
        case DataRef::Kind::Cached: return fetch(object_key(ref.get_if<DataRef::Cached>()->cache_key));
        case DataRef::Kind::Inline: return ref.get_if<DataRef::Inline>()->value.clone();
        case DataRef::Kind::Stream:
        case DataRef::Kind::Zarr: break;
    }
    return store_error("Unsupported DataRef type for S3DataStore");
}

// A reference to another bucket is an error, not false. For objects of this bucket a HEAD that
// fails in any way counts as not there, so false does not prove that the object is gone.
Result<bool> S3DataStore::exists(const DataRef& ref) const {
    switch (ref.kind()) {
        case DataRef::Kind::Local: return store::path_exists(ref.get_if<DataRef::Local>()->path);
        case DataRef::Kind::S3: {
            const auto& s3 = *ref.get_if<DataRef::S3>();
            // No object has an empty key; asking would only find the bucket.
            if (s3.bucket == bucket_ && s3.key.empty()) return false;
            VORN_TRY(std::string object, own_object_key(s3));
            auto outcome = request("HEAD", object, {}, {});
            return outcome && outcome->ok();
        }
        case DataRef::Kind::Cached: {
            const std::string object = object_key(ref.get_if<DataRef::Cached>()->cache_key);
            // A cached file is proof enough here and saves the request, whereas the S3 case above
            // always asks the server.
            if (store::path_exists(cache_path_for_object(object))) return true;
            auto outcome = request("HEAD", object, {}, {});
            return outcome && outcome->ok();
        }
        case DataRef::Kind::Inline: return true;
        case DataRef::Kind::Stream:
        case DataRef::Kind::Zarr: break;
    }
    return false;
}

Status S3DataStore::remove(const DataRef& ref) const {
    switch (ref.kind()) {
        case DataRef::Kind::Local: store::remove_file_quietly(ref.get_if<DataRef::Local>()->path); break;
        case DataRef::Kind::S3: {
            VORN_TRY(std::string object, own_object_key(*ref.get_if<DataRef::S3>()));
            auto outcome = request("DELETE", object, {}, {});
            if (!outcome || !outcome->ok()) return store_error(failure_text("DELETE", outcome));
            // The cache file goes only after the server has confirmed the deletion; if the request
            // fails, both copies stay and the caller gets the error.
            if (caches_object(object)) store::remove_file_quietly(cache_path_for_object(object));
            break;
        }
        case DataRef::Kind::Cached: {
            const std::string object = object_key(ref.get_if<DataRef::Cached>()->cache_key);
            // Here the local copy goes first and the outcome of the DELETE is ignored, so removing
            // by cache key reports success even when the server cannot be reached.
            store::remove_file_quietly(cache_path_for_object(object));
            (void)request("DELETE", object, {}, {});
            break;
        }
        case DataRef::Kind::Inline:
        case DataRef::Kind::Stream:
        case DataRef::Kind::Zarr: break;
    }
    return {};
}

}  // namespace vorn
