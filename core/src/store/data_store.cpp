/*
 * Answers row and metadata requests by fetching the whole value with get, then deriving the result
 * from it in memory.
 */
#include "vorn/core/store/data_store.hpp"

namespace vorn {

Result<Value> DataStore::get_rows(const DataRef& ref, std::uint64_t offset, std::uint64_t count) const {
    VORN_TRY(Value value, get(ref));
    return store::slice_tensor_rows(value, offset, count);
}

Result<StoreMeta> DataStore::meta(const DataRef& ref) const {
    VORN_TRY(Value value, get(ref));
    return StoreMeta::from_value(value);
}

}  // namespace vorn
