// Forward declarations of the data-reference and store types, for headers
// that only pass them along.
#pragma once

#include <memory>

namespace vorn {

struct DataRef;
class DataStore;
struct StoreMeta;

using DataStorePtr = std::shared_ptr<DataStore>;

}  // namespace vorn
