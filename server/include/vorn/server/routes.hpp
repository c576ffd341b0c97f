// The answers of the worker's HTTP routes, apart from the connection that
// carries them: "/health", "/info", "/upload" and "/download". Token and query
// checks happen before these run (the upload's before its body is read);
// info, upload and download block (the worker's mutex, the store) and run on
// the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "vorn/core/store/data_ref.hpp"
#include "vorn/server/memory_budget.hpp"

namespace vorn::server {

struct ServerState;

struct RouteAnswer {
    unsigned status = 200;
    std::string content_type;  // empty with an empty body
    std::string body;

    static RouteAnswer status_only(unsigned status) { return {status, {}, {}}; }
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

RouteAnswer health_answer();
// The registration message as a document: keys sorted at every level.
RouteAnswer info_answer(const ServerState& state);
// Decodes the body as a value (MessagePack first, then JSON), stores it under
// the hash of the body bytes and answers its reference. The body is let go
// as soon as it is decoded and hashed, before the stored text is made.
// `held` holds the body's bytes in the worker's memory budget; what decoding
// builds (estimated from the body before it is decoded) and then the value
// with its stored text are held there too, all given back at the end. An
// upload the budget cannot take is answered as upload_memory_refused says;
// one the store's disk has no room for (see UploadTable) 507 with "upload
// refused: {the store's reason}".
RouteAnswer upload_answer(ServerState& state, std::string body, MemoryBudget::Reservation held);
// 413 with "upload refused: {what}; this worker holds at most {capacity}
// bytes of uploads and messages at once", the reason logged.
RouteAnswer upload_memory_refused(const std::string& what, const MemoryBudget* budget);
// `ref` is the query's text; it is read here (400 when it is no reference).
RouteAnswer download_answer(ServerState& state, std::string_view ref);

}  // namespace vorn::server
