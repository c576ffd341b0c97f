// S3DataStore: one object per value in a bucket of an S3-compatible object
// store (path-style addressing, requests signed with SigV4 and an empty
// region), plus a local directory that caches what it wrote or read. Object
// keys are the store's prefix followed by the 64-digit hex key name; bodies
// are the value's compact JSON text. Requests run to completion on the
// calling thread and give up after 30 s.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/core/store/data_store.hpp"
#include "vorn/store/http_client.hpp"
#include "vorn/store/sigv4.hpp"

namespace vorn {

struct S3StoreOptions {
    // Time-outs and the CA bundle for HTTPS endpoints.
    store::HttpClientOptions http;
};

class S3DataStore final : public DataStore {
public:
    // `endpoint` is a host (optionally ":port"), reached over HTTPS; one that
    // starts with "http://" or "https://" is used as given.
    static Result<std::shared_ptr<S3DataStore>> create(std::string bucket, std::string prefix, std::string endpoint,
                                                       std::string access_key, std::string secret_key,
                                                       std::filesystem::path cache_dir, S3StoreOptions options = {});

    // "vorn-s3-cache-<bucket>" in the system's temporary directory.
    static std::filesystem::path default_cache_dir(std::string_view bucket);

    Result<DataRef> put(const CacheKey& key, const Value& value) const override;
    Result<Value> get(const DataRef& ref) const override;
    // Answers false when the object is missing, the key is empty or the
    // server refuses the request; fails only for a reference to another bucket.
    Result<bool> exists(const DataRef& ref) const override;
    Status remove(const DataRef& ref) const override;
    const StorageConfig& config() const override { return config_; }

    const std::string& bucket() const { return bucket_; }
    const std::string& prefix() const { return prefix_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    // The object key of the value stored under `key`.
    std::string object_key(const CacheKey& key) const { return prefix_ + key.to_hex(); }
    // The cache file of an object: its hex key name when the object key is
    // the prefix plus a hex key name, else the SHA-256 hex of the whole key,
    // so two different objects never share a cache file.
    std::filesystem::path cache_path_for_object(std::string_view object_key) const;
    // Whether an object goes through the cache: always for the prefix plus a
    // hex key name; for any other key, unless it holds a NUL byte (the hash of
    // such a key can be made to equal a CacheKey, and so its cache file name).
    bool caches_object(std::string_view object_key) const;
    // The URL of an object (base URL, bucket, percent-encoded key).
    std::string object_url(std::string_view object_key) const;

private:
    struct Endpoint {
        std::string origin;     // "https://host:port"
        std::string host;       // "host:port", the Host header
        std::string base_path;  // "" or "/path" when the endpoint names one
    };

    S3DataStore(std::string bucket, std::string prefix, Endpoint endpoint, store::S3Credentials creds,
                std::filesystem::path cache_dir, StorageConfig config, S3StoreOptions options);

    Result<store::HttpResponse> request(std::string_view method, std::string_view object_key, std::string body,
                                        std::string_view content_type) const;
    // "S3 GET failed: ..." for a failed request or a non-2xx answer.
    std::string failure_text(std::string_view method, const Result<store::HttpResponse>& outcome) const;
    // The object key of an S3 reference, refusing one that names another
    // bucket or no object at all (an empty key).
    Result<std::string> own_object_key(const DataRef::S3& ref) const;
    Result<Value> fetch(std::string_view object_key) const;
    // The object key is the prefix followed by a 64-digit hex key name.
    bool is_own_key_name(std::string_view object_key) const;
    std::string scrub(std::string text) const;

    std::string bucket_;
    std::string prefix_;
    Endpoint endpoint_;
    store::S3Credentials creds_;
    std::filesystem::path cache_dir_;
    StorageConfig config_;
    store::HttpClient http_;
};

}  // namespace vorn
