// The answers of the worker's HTTP routes, apart from the connection that
// carries them: "/health", "/info", "/upload" and "/download". Token and query
// checks happen before these run (the upload's before its body is read);
// info, upload and download block (the worker's mutex, the store) and run on
// the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/store/data_ref.hpp"
#include "vorn/server/memory_budget.hpp"
#include "vorn/server/spill_file.hpp"

namespace vorn::server {

struct ServerState;

struct RouteAnswer {
    unsigned status = 200;
    std::string content_type;  // empty with an empty body
    std::string body;
    // A "Retry-After" header (in seconds) when set: the refusal is one the
    // same request may not meet later.
    std::optional<std::chrono::seconds> retry_after;

    static RouteAnswer status_only(unsigned status) { return {status, {}, {}}; }
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

RouteAnswer health_answer();
// The registration message as a document: keys sorted at every level.
RouteAnswer info_answer(const ServerState& state);
// An upload's body once read whole: in memory, or set aside on disk.
struct UploadBytes {
    std::string bytes;
    std::optional<SpillFile> spilled;
};

// What storing an upload needs of the memory budget, and whether it has it.
struct UploadAdmission {
    // Set when the upload is answered at once: stored, or refused.
    std::optional<RouteAnswer> answer;
    // Otherwise it waits for `need` bytes of room, its body set aside on disk
    // (so that it holds nothing while it waits).
    UploadBytes body;
    std::uint64_t need = 0;
    // What writing its stored text takes (estimated), for store_upload.
    std::uint64_t text_bytes = 0;
};

// Estimates from the body what decoding it and writing its stored text
// build, and sets that aside in the worker's memory budget beside what
// `held` holds (the body's room, when it is in memory). An upload that the
// whole budget could never hold is answered 413 (upload_memory_refused); one
// the budget cannot take now waits (see UploadAdmission); otherwise it is
// stored at once (store_upload). Nothing jumps the budget's line.
UploadAdmission upload_answer(ServerState& state, UploadBytes body, MemoryBudget::Reservation held);
// Decodes the body as a value (MessagePack first, then JSON), stores it under
// the hash of the body bytes and answers its reference. The body is let go
// as soon as it is decoded and hashed, before the stored text is made; a body
// on disk is read where it lies. `held` holds all that storing it needs;
// once the value is decoded, all but the value and `text_bytes` (what its
// stored text takes, as estimated) goes back.
RouteAnswer store_upload(ServerState& state, UploadBytes body, MemoryBudget::Reservation held,
                         std::uint64_t text_bytes);
// 413 with "upload refused: {what}; this worker holds at most {capacity}
// bytes of uploads and messages at once", the reason logged.
RouteAnswer upload_memory_refused(const std::string& what, const MemoryBudget* budget);
// 503 for an upload that waited `waited` for room and was not served.
RouteAnswer upload_waited_too_long(std::uint64_t needed, std::chrono::seconds waited, const MemoryBudget& budget);
// 507 for an upload that could not be set aside on disk while it waits for
// memory (`cause`: the system's text).
RouteAnswer upload_no_disk(const std::string& cause);
// The 507 an upload of `length` bytes would meet now because held values
// take the store's room, told when to come back; none when it may be sent.
// Judged from its head for a client that asks first ("Expect:
// 100-continue"): the package's client sends the stored text itself, whose
// length is the body's.
std::optional<RouteAnswer> upload_refused_for_now(ServerState& state, std::uint64_t length);
// `ref` is the query's text; it is read here (400 when it is no reference).
RouteAnswer download_answer(ServerState& state, std::string_view ref);

}  // namespace vorn::server
