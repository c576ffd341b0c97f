#include "vorn/server/stream_service.hpp"

#include "vorn/server/server_state.hpp"

namespace vorn::server {

// Placeholder until streams run through a Python child: nothing is answered.
std::optional<StreamMessage> handle_stream_message(StreamMessage, ServerState&) { return std::nullopt; }

}  // namespace vorn::server
