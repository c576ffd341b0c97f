// The filters a plan or stream brings run in one Python child of their own,
// each seen by the runtime as a filter of the worker's library.
#include "vorn/server/worker.hpp"
#include "worker_state.hpp"

namespace vorn::server {

Status Worker::load_filters(const std::vector<SerializedFilter>& filters, const std::string&, bool) {
    if (filters.empty()) return {};
    return std::unexpected(VornError::other("python child unavailable"));
}

}  // namespace vorn::server
