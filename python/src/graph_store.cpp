// Graph.set_data_store: a local-directory or S3-compatible store for the
// inputs that remote work sends by reference. Checks run in a fixed order and
// a failed call leaves the previous store in place. The directories a store
// writes to on this machine are made private before the store uses them.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "vorn/host/private_dir.hpp"
#include "vorn/python/args.hpp"
#include "vorn/python/errors.hpp"
#include "vorn/python/graph_remote.hpp"
#include "vorn/python/raise_text.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/store/s3_data_store.hpp"

namespace vorn::python {

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    const std::string bytes(raw);
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_DECREF(decoded);
    return bytes;
}

// A bucket name that would turn the default cache directory's name into
// another path, or that no object store accepts as a path segment.
bool bucket_names_a_path(std::string_view bucket) {
    return bucket.find('/') != std::string_view::npos || bucket.find('\0') != std::string_view::npos ||
           bucket == "." || bucket == "..";
}

std::shared_ptr<DataStore> local_store(const std::optional<std::string>& path) {
    if (!path) raise_value_error("local store requires 'path'");
    unwrap(host::prepare_store_dir(*path));
    return std::make_shared<LocalDataStore>(*path);
}

std::shared_ptr<DataStore> s3_store(std::optional<std::string> bucket, std::optional<std::string> prefix,
                                    std::optional<std::string> endpoint, std::optional<std::string> access_key,
                                    std::optional<std::string> secret_key, std::optional<std::string> cache_dir) {
    if (!bucket) raise_value_error("s3 store requires 'bucket'");
    if (!endpoint) raise_value_error("s3 store requires 'endpoint'");
    if (!access_key) access_key = env_text("AWS_ACCESS_KEY_ID");
    if (!access_key) raise_value_error("s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var");
    if (!secret_key) secret_key = env_text("AWS_SECRET_ACCESS_KEY");
    if (!secret_key) raise_value_error("s3 store requires 'secret_key' or AWS_SECRET_ACCESS_KEY env var");
    if (bucket_names_a_path(*bucket)) raise_text(PyExc_ValueError, "invalid bucket name: '" + *bucket + "'");

    std::filesystem::path cache;
    bool tighten_existing = false;
    if (cache_dir) {
        cache = *cache_dir;
    } else {
        cache = store::path_text_lossy(S3DataStore::default_cache_dir(*bucket));
        tighten_existing = true;
    }
    unwrap(host::prepare_store_dir(cache, tighten_existing));
    return unwrap(S3DataStore::create(std::move(*bucket), prefix.value_or(""), std::move(*endpoint),
                                      std::move(*access_key), std::move(*secret_key), std::move(cache)));
}

}  // namespace

void graph_set_data_store(PyGraph& g, py::handle store_type, py::handle path, py::handle bucket, py::handle prefix,
                          py::handle endpoint, py::handle access_key, py::handle secret_key, py::handle cache_dir) {
    ExclusiveBorrow borrow(g.borrow);
    const std::string type = arg_str(store_type, "store_type");
    std::optional<std::string> path_text = arg_opt_str(path, "path");
    std::optional<std::string> bucket_text = arg_opt_str(bucket, "bucket");
    std::optional<std::string> prefix_text = arg_opt_str(prefix, "prefix");
    std::optional<std::string> endpoint_text = arg_opt_str(endpoint, "endpoint");
    std::optional<std::string> access_text = arg_opt_str(access_key, "access_key");
    std::optional<std::string> secret_text = arg_opt_str(secret_key, "secret_key");
    std::optional<std::string> cache_text = arg_opt_str(cache_dir, "cache_dir");

    if (type == "local") {
        g.data_store = local_store(path_text);
    } else if (type == "s3") {
        g.data_store = s3_store(std::move(bucket_text), std::move(prefix_text), std::move(endpoint_text),
                                std::move(access_text), std::move(secret_text), std::move(cache_text));
    } else {
        raise_value_error("unknown store type: '" + type + "'. Available: local, s3");
    }
}

}  // namespace vorn::python
