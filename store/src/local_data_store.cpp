/*
 * Keeps each value as one file in a base directory, named by the hex form of its key, and can hold
 * freshly written values in memory so that the next read skips the disk. The put calls end in
 * store_text or store_kept, and both write through write_text; get goes through read_path, which
 * asks recent_ before the file. Entries in recent_ are found by the lossy text of the file's path,
 * so writing, reading and removing must all derive that text the same way.
 */
#include "vorn/store/local_data_store.hpp"

#include <fcntl.h>

#include <cerrno>

#include "vorn/store/file_io.hpp"
#include "vorn/store/stored_value.hpp"

namespace vorn {

namespace {

constexpr const char* kNonLocal = "Cannot get non-local DataRef from LocalDataStore";

// Keeps the text of the cause but turns the error into the data-store kind, which callers of this
// class get whatever step failed.
std::unexpected<VornError> store_error(const VornError& cause) {
    return std::unexpected(VornError::data_store(cause.text()));
}

Result<Value> read_value_file(const std::filesystem::path& path) {
    auto text = store::read_whole_file(path);
    if (!text) return store_error(text.error());
    auto value = store::decode_stored_value(*text);
    if (!value) return store_error(value.error());
    return value;
}

}  // namespace

LocalDataStore::LocalDataStore(std::filesystem::path base_dir) : LocalDataStore(std::move(base_dir), Options{}) {}

// config_ is built from the member base_dir_, as the parameter has been moved from by then;
// base_dir_ must therefore stay declared before config_ in the class.
LocalDataStore::LocalDataStore(std::filesystem::path base_dir, Options options)
    : base_dir_(std::move(base_dir)),
      config_{StorageConfig::Local{store::path_text_lossy(base_dir_)}},
      durability_(options.durability),
      open_dir_(std::move(options.open_dir)) {
    // Without this option recent_ stays null, so each use of it has to check first.
    if (options.recent) recent_ = std::make_unique<store::RecentValues>(*options.recent);
    // The outcome is not looked at here; a directory that is still absent shows up as an error
    // from open_dir() on the first write.
    store::create_dirs_quietly(base_dir_);
}

// A caller's own opener takes precedence over the plain open() below, and its error is wrapped
// like any other.
Result<UniqueFd> LocalDataStore::open_dir() const {
    if (open_dir_) {
        auto dir = open_dir_(base_dir_);
        if (!dir) return store_error(dir.error());
        return dir;
    }
    // c_str() ends at the first NUL, so a path such as "/a", NUL, "b" would silently open "/a"
    // instead.
    if (base_dir_.native().find('\0') != std::string::npos) {
        return std::unexpected(VornError::data_store("file name contained an unexpected NUL byte"));
    }
    // O_DIRECTORY makes the call fail when the path is something other than a directory, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    UniqueFd dir(::open(base_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(VornError::data_store(store::os_error_text(errno)));
    return dir;
}

Result<DataRef> LocalDataStore::write_text(const CacheKey& key, std::string_view text, store::FileStamp* stamp,
                                           bool content_keyed, int* os_error) const {
    // Only the file write below is handed os_error, so a failure to open the directory returns an
    // error with this still at 0.
    if (os_error) *os_error = 0;
    VORN_TRY(const UniqueFd dir, open_dir());
    const std::string name = key.to_hex();
    const auto ref = DataRef::local(store::path_text_lossy(path_for(key)));
    // A content key stands for its text, so a file already there needs no rewriting, only a new
    // time. When the renewal gives nothing, control falls through to the full write.
    if (content_keyed) {
        if (auto renewed = store::renew_file_time_at(dir.get(), name, text.size())) {
            if (stamp) *stamp = *renewed;
            return ref;
        }
    }
    if (auto st = store::write_file_atomically_at(dir.get(), name, text, durability_, stamp, os_error); !st) {
        return store_error(st.error());
    }
    return ref;
}

Result<DataRef> LocalDataStore::put(const CacheKey& key, const Value& value) const {
    auto text = store::encode_stored_value(value);
    if (!text) return store_error(text.error());
    return put_text(key, *text);
}

Result<DataRef> LocalDataStore::put_text(const CacheKey& key, std::string_view text) const {
    return store_text(key, text, false);
}

// Takes the decoded value along with its text, so that store_kept can hold it in memory; the view
// overload has only text and keeps nothing.
Result<DataRef> LocalDataStore::put_text(const CacheKey& key, std::string text, Value value,
                                         std::unique_ptr<store::KeptRoom> room) const {
    return store_kept(key, std::move(text), std::move(value), false, nullptr, std::move(room));
}

Result<DataRef> LocalDataStore::put_content_text(const CacheKey& key, std::string_view text, int* os_error) const {
    return store_text(key, text, true, os_error);
}

Result<DataRef> LocalDataStore::put_content_text(const CacheKey& key, std::string text, Value value,
                                                 int* os_error, std::unique_ptr<store::KeptRoom> room) const {
    return store_kept(key, std::move(text), std::move(value), true, os_error, std::move(room));
}

Result<DataRef> LocalDataStore::store_text(const CacheKey& key, std::string_view text, bool content_keyed,
                                           int* os_error) const {
    // A value written again replaces the file (or renews it): one kept for
    // the old file is of no use any more.
    if (recent_) recent_->forget(store::path_text_lossy(path_for(key)));
    return write_text(key, text, nullptr, content_keyed, os_error);
}

Result<DataRef> LocalDataStore::store_kept(const CacheKey& key, std::string text, Value value, bool content_keyed,
                                           int* os_error, std::unique_ptr<store::KeptRoom> room) const {
    // With no memory cache the value and its room are simply freed on return, and only the text is
    // written.
    if (!recent_) return write_text(key, text, nullptr, content_keyed, os_error);
    store::FileStamp stamp;
    auto ref = write_text(key, text, &stamp, content_keyed, os_error);
    if (!ref) {
        // After a failed write the state of the file is not certain, so a value kept from an
        // earlier write must not be served.
        recent_->forget(store::path_text_lossy(path_for(key)));
        return ref;
    }
    // Kept with its text: a plan that hands it to a filter's child writes
    // that text as it is. The text is what the value reads back as.
    Value kept = store::as_read_back(std::move(value));
    // The size is read before the text is moved away on the next line.
    const std::size_t bytes = text.size();
    kept.keep_json_text(std::make_shared<const std::string>(std::move(text)));
    // The stamp comes from this very write; take() compares it with the file's and gives the value
    // up if they differ. The Local pointer cannot be null, as write_text returns local references
    // only.
    recent_->keep(ref->get_if<DataRef::Local>()->path, stamp, bytes, std::move(kept), std::move(room));
    return ref;
}

// A kept value is handed out once: take() removes it, so a second read of the same path decodes
// the file.
Result<Value> LocalDataStore::read_path(const std::filesystem::path& path) const {
    if (recent_) {
        if (auto kept = recent_->take(store::path_text_lossy(path))) return std::move(*kept);
    }
    return read_value_file(path);
}

Result<Value> LocalDataStore::get(const DataRef& ref) const {
    switch (ref.kind()) {
        case DataRef::Kind::Local: return read_path(ref.get_if<DataRef::Local>()->path);
        case DataRef::Kind::Cached: return read_path(path_for(ref.get_if<DataRef::Cached>()->cache_key));
        // The reference is const and keeps its own value, so the caller gets a clone.
        case DataRef::Kind::Inline: return ref.get_if<DataRef::Inline>()->value.clone();
        case DataRef::Kind::S3:
        case DataRef::Kind::Stream:
        case DataRef::Kind::Zarr: break;
    }
    return std::unexpected(VornError::data_store(kNonLocal));
}

Result<bool> LocalDataStore::exists(const DataRef& ref) const {
    switch (ref.kind()) {
        case DataRef::Kind::Local: return store::path_exists(ref.get_if<DataRef::Local>()->path);
        case DataRef::Kind::Cached: return store::path_exists(path_for(ref.get_if<DataRef::Cached>()->cache_key));
        case DataRef::Kind::Inline: return true;
        case DataRef::Kind::S3:
        case DataRef::Kind::Stream:
        case DataRef::Kind::Zarr: break;
    }
    return false;
}

// Removal is best effort: the file calls report nothing back, and references that name no file
// here succeed without doing anything. In both file cases the kept value is forgotten too, or a
// later read could still find it.
Status LocalDataStore::remove(const DataRef& ref) const {
    std::filesystem::path path;
    if (const auto* local = ref.get_if<DataRef::Local>()) {
        path = local->path;
        store::remove_file_quietly(path);
    } else if (const auto* cached = ref.get_if<DataRef::Cached>()) {
        path = path_for(cached->cache_key);
        if (auto dir = open_dir()) store::remove_file_quietly_at(dir->get(), cached->cache_key.to_hex());
    } else {
        return {};
    }
    if (recent_) recent_->forget(store::path_text_lossy(path));
    return {};
}

}  // namespace vorn
