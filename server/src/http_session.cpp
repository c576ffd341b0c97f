// One HTTP connection: reads a request head within a deadline, decides from
// the head alone what the route will take (the token of "/upload",
// "/download" and "/ws" is checked here, once), reads at most a small body
// unless the route is an authorized "/upload", answers (blocking routes from
// the blocking pool), and waits a bounded time for the next request while the
// connection is kept alive. Until a head's token is accepted the connection
// may be closed at the connection cap to make room; an authorized upload is
// bounded in length, held to the worker's memory budget, and cut when its
// bytes stop coming.
//
// An upload's body is read into memory when the budget takes its length in
// turn, and set aside on disk as it arrives otherwise (a chunked body goes to
// disk once the budget cannot take its growth, or past kInMemoryChunked).
// What storing it needs is then set aside; an upload the whole budget could
// never hold is answered 413, and one that fits it alone but not now waits
// for room in the budget's line, in arrival order with every other upload's
// and message's, its body on disk so that it holds nothing while it waits,
// for at most the limits' upload_room_wait (then 503, saying it waited).
// An upload whose client asks before sending its body ("Expect:
// 100-continue") is first judged against the store's room: while values held
// for now take it, the 507 comes before the body.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "room_idle_limit.hpp"
#include "upload_body.hpp"
#include "sessions.hpp"
#include "vorn/server/auth_token.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/query_params.hpp"
#include "vorn/server/routes.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A refused request's unread body: at most this much is read and discarded
// (so the peer can read the refusal before the connection closes), within
// this time.
constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// Held per connection while a head arrives; with the connection cap this
// bounds what slow peers can make the worker hold.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A body is read in blocks of this size (the parser asks for no more than
// its buffer's free room, 512 bytes after a head: ~37,000 reads for an
// upload of 1,000,000 floats); the room is given back once the body is in.
constexpr std::size_t kBodyReadBlock = std::size_t{64} << 10;
// A chunked upload stays in memory up to this size at most; past it (or once
// the budget cannot take its growth) it goes to disk, the bytes so far
// written at once: a larger write would hold an I/O thread for long.
constexpr std::size_t kInMemoryChunked = std::size_t{16} << 20;
// How often a waiting upload's client is looked at.
constexpr auto kRoomLook = std::chrono::seconds(1);

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

bool is_route(std::string_view path) {
    return path == "/health" || path == "/info" || path == "/upload" || path == "/download" || path == "/ws";
}

RouteAnswer bad_request(std::string text) { return RouteAnswer{400, std::string(kTextContentType), std::move(text)}; }

RouteAnswer upload_too_large(std::string what, std::uint64_t limit) {
    return RouteAnswer{413, std::string(kTextContentType),
                       "upload refused: " + what + "; this worker takes uploads of at most " + std::to_string(limit) +
                           " bytes"};
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<ServerContext> ctx)
        : stream_(std::move(socket)), ctx_(std::move(ctx)) {}
    ~HttpSession() { leave_evictable(); }

    // From the listener's thread, before run(): the connection is evictable
    // from the moment it is accepted.
    void enter_evictable() {
        evictable_ = ctx_->evictable.add([weak = weak_from_this(), home = stream_.get_executor()] {
            if (auto self = weak.lock()) net::post(home, [self] { self->taken_by_listener(); });
        });
    }

    void run() {
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read_head, shared_from_this()));
    }

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    SessionCount ctx_;
    std::optional<http::request_parser<UploadBody>> parser_;
    std::optional<http::response<http::string_body>> response_;
    http::response<http::empty_body> continue_;
    std::array<char, 16384> scratch_{};
    std::size_t drained_ = 0;
    bool drain_after_write_ = false;
    bool answered_before_ = false;
    // The "ref" of an authorized "/download", read with its token from the head.
    std::string download_ref_;
    // Set until a head's token is accepted: the connection may be taken at the cap.
    EvictableConnections::Id evictable_ = 0;
    // An authorized "/upload" body is being read: each read has its own deadline.
    bool uploading_ = false;
    std::uint64_t max_upload_ = 0;
    // The upload body's bytes in the worker's memory budget: all of an
    // announced length before any is read, a chunked body's as it grows.
    MemoryBudget::Reservation upload_memory_;
    bool chunked_upload_ = false;
    // An upload waiting for room in the budget's line, its body on disk.
    // Nothing in flight uses it: the job that stores it takes it out first.
    struct RoomWait {
        UploadBytes body;
        std::uint64_t need = 0;
        std::uint64_t text_bytes = 0;
        MemoryBudget::Place place;
        std::chrono::steady_clock::time_point since;
        bool keep = false;
        unsigned version = 11;
    };
    std::optional<RoomWait> room_;
    // Its deadline, and the looks at its client meanwhile. The timer is the
    // session's; its handler holds the session alive.
    std::optional<net::steady_timer> room_timer_;

    void read_head() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // Decided in on_head: the parser would refuse an announced length
        // above its limit before the route is known.
        parser_->body_limit(boost::none);
        // The deadline covers the whole head (and later a small body), not
        // each read: a peer sending a byte a second is closed all the same.
        stream_.expires_after(answered_before_ ? ctx_->limits.keep_alive_timeout : ctx_->limits.head_timeout);
        uploading_ = false;
        if (evictable_ == 0) enter_evictable();
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&HttpSession::on_head, shared_from_this()));
    }

    // Everything a route needs to know before its body is decided here.
    void on_head(beast::error_code ec, std::size_t) {
        if (ec) return close();
        const auto& req = parser_->get();
        const std::string_view target(req.target().data(), req.target().size());
        const auto path = path_of(target);
        const auto method = req.method();
        const auto& token = ctx_->state->auth_token;

        if (method == http::verb::post && path == "/upload") {
            auto params = parse_ws_params(query_of(target));
            if (!params) return refuse(bad_request(params.error()));
            // An unauthenticated peer never makes the worker buffer a body.
            if (!token_accepted(token, params->token)) return refuse(RouteAnswer::status_only(401));
            max_upload_ = ctx_->limits.max_upload_bytes;
            if (const auto length = parser_->content_length(); length && *length > max_upload_) {
                return refuse(upload_too_large(std::to_string(*length) + " bytes announced", max_upload_));
            }
            if (const auto length = parser_->content_length();
                length && beast::iequals(req[http::field::expect], "100-continue")) {
                return look_for_room(*length);
            }
            return take_upload();
        }
        if (method == http::verb::get && path == "/download") {
            auto params = parse_download_params(query_of(target));
            if (!params) return refuse(bad_request(params.error()));
            if (!token_accepted(token, params->token)) return refuse(RouteAnswer::status_only(401));
            leave_evictable();
            download_ref_ = std::move(params->ref);
        }
        if (method == http::verb::get && path == "/ws") {
            if (!beast::websocket::is_upgrade(req)) return refuse(bad_request("not a WebSocket upgrade request"));
            auto params = parse_ws_params(query_of(target));
            if (!params) return refuse(bad_request(params.error()));
            if (!token_accepted(token, params->token)) return refuse(RouteAnswer::status_only(401));
            leave_evictable();
        }
        // Every other request carries at most a small body; a larger announced
        // one is refused before any of it is read.
        if (const auto length = parser_->content_length(); length && *length > kSmallBodyLimit) {
            return refuse(RouteAnswer::status_only(413));
        }
        parser_->body_limit(kSmallBodyLimit);
        read_body();
    }

    // The upload's client asks before it sends its body (as the package's
    // client does when it comes back after a 507): a store whose room held
    // values take refuses it from its head, on the blocking pool (the store's
    // lock), so that the body is not sent for nothing. The head's deadline
    // stops here: the client has sent it whole, and the time the worker
    // takes to decide is not the client's; the answer's write has its own.
    void look_for_room(std::uint64_t length) {
        leave_evictable();
        stream_.expires_never();
        auto home = stream_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, length] {
            std::optional<RouteAnswer> refused;
            try {
                refused = upload_refused_for_now(*self->ctx_->state, length);
            } catch (...) {
                refused = handler_failed(std::current_exception());
            }
            net::post(home, [self, refused = std::move(refused)]() mutable {
                if (refused) return self->refuse(std::move(*refused));
                self->take_upload();
            });
        });
    }

    // An authorized upload that nothing refused from its head: its body's
    // room in the budget, then its body.
    void take_upload() {
        const auto& req = parser_->get();
        upload_memory_ = ctx_->budget->open();
        chunked_upload_ = !parser_->content_length();
        if (const auto length = parser_->content_length()) {
            if (*length > ctx_->budget->capacity()) {
                return refuse(upload_memory_refused(std::to_string(*length) + " bytes announced",
                                                    ctx_->budget.get()));
            }
            // A thousand heads announcing gigabytes take what the budget
            // has, not the machine's memory: a body the budget takes is
            // read into room made for all of it at once, any other to disk.
            if (upload_memory_.grow_in_turn(*length)) {
                parser_->get().body().bytes.reserve(static_cast<std::size_t>(*length));
            } else if (auto file = SpillFile::create()) {
                parser_->get().body().spilled = std::move(*file);
            } else {
                return refuse(upload_no_disk(file.error().message()));
            }
        }
        leave_evictable();
        // A chunked body is held to the same bound as it arrives.
        parser_->body_limit(max_upload_);
        uploading_ = true;
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            continue_ = http::response<http::empty_body>(http::status::continue_, req.version());
            stream_.expires_after(ctx_->limits.head_timeout);
            return http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code e, std::size_t) {
                if (e) return self->close();
                self->read_body();
            });
        }
        return read_body();
    }

    // How long an upload's body may send nothing. One that holds room in the
    // budget (an announced length, taken before a byte came) gives it back
    // within half the time a message waits for room, as a stalled message
    // does: a client that stalls never has another's wait refused.
    std::chrono::steady_clock::duration upload_idle_limit() const {
        const auto limit = ctx_->limits.upload_idle_timeout;
        return upload_memory_.bytes() == 0 ? limit : within_room_wait(ctx_->limits, limit);
    }

    // A small body is read within the head's deadline; an upload's each read
    // within its own, so a long upload that keeps sending is never cut.
    void read_body() {
        // A read past the end of the body would wait for the next request.
        if (parser_->is_done()) return on_request({});
        buffer_.reserve(kBodyReadBlock);
        if (uploading_) stream_.expires_after(upload_idle_limit());
        http::async_read_some(stream_, buffer_, *parser_,
                              beast::bind_front_handler(&HttpSession::on_body_part, shared_from_this()));
    }

    void on_body_part(beast::error_code ec, std::size_t) {
        if (!ec && uploading_ && chunked_upload_ && !room_for_chunks()) return;
        if (!ec && !parser_->is_done()) return read_body();
        on_request(ec);
    }

    // A chunked body's room grows by doubling (twice what has come is held)
    // while the budget takes it in turn and it stays within
    // kInMemoryChunked; otherwise what has come goes to disk, and the rest
    // after it. False once the upload is refused.
    bool room_for_chunks() {
        auto& body = parser_->get().body();
        if (body.spilled) return true;
        const std::uint64_t want = 2 * std::uint64_t{body.bytes.size()};
        const std::uint64_t room = upload_memory_.bytes();
        if (want <= room) return true;
        if (body.bytes.size() <= kInMemoryChunked && upload_memory_.grow_in_turn(want - room)) return true;
        auto file = SpillFile::holding(body.bytes);
        if (!file) {
            refuse(upload_no_disk(file.error().message()));
            return false;
        }
        body.spilled = std::move(*file);
        std::string().swap(body.bytes);
        upload_memory_.release();
        return true;
    }

    void on_request(beast::error_code ec) {
        // The disk had no room for the body set aside.
        if (ec && uploading_ && !parser_->get().body().disk_error.empty()) {
            return refuse(upload_no_disk(parser_->get().body().disk_error));
        }
        // A chunked body that grows past the bound.
        if (ec == http::error::body_limit) {
            if (uploading_) return refuse(upload_too_large("the body passed the limit", max_upload_));
            return refuse(RouteAnswer::status_only(413));
        }
        if (ec) return close();
        stream_.expires_never();
        if (buffer_.capacity() >= kBodyReadBlock) buffer_.shrink_to_fit();
        handle(parser_->release());
    }

    // The head has passed the checks of on_head.
    void handle(http::request<UploadBody> req) {
        const std::string target(req.target());
        const auto path = path_of(target);
        const bool keep = req.keep_alive();
        const auto version = req.version();
        const auto method = req.method();
        auto& state = ctx_->state;

        if (path == "/health" && method == http::verb::get) return send(health_answer(), keep, version);
        if (path == "/info" && method == http::verb::get) return send(info_answer(*state), keep, version);
        if (path == "/upload" && method == http::verb::post) {
            return admit_upload(UploadBytes{std::move(req.body().bytes), std::move(req.body().spilled)},
                                std::move(upload_memory_), keep, version);
        }
        if (path == "/download" && method == http::verb::get) {
            return blocking([state, ref = std::move(download_ref_)] { return download_answer(*state, ref); }, keep,
                            version);
        }
        if (path == "/ws" && method == http::verb::get) {
            // Nothing of this object is used after the hand-over.
            http::request<http::string_body> upgrade(std::move(req.base()), std::move(req.body().bytes));
            return start_ws_session(std::move(stream_), std::move(upgrade), std::move(ctx_));
        }
        send(RouteAnswer::status_only(is_route(path) ? 405 : 404), keep, version);
    }

    // Sets aside what storing the upload needs and stores it, on the blocking
    // pool; or, when the budget cannot take it now, waits for room.
    void admit_upload(UploadBytes body, MemoryBudget::Reservation held, bool keep, unsigned version) {
        auto home = stream_.get_executor();
        auto state = ctx_->state;
        net::post(ctx_->blocking, [self = shared_from_this(), home, state, body = std::move(body),
                                   held = std::move(held), keep, version]() mutable {
            UploadAdmission admission;
            try {
                admission = upload_answer(*state, std::move(body), std::move(held));
            } catch (...) {
                admission.answer = handler_failed(std::current_exception());
            }
            net::post(home, [self, admission = std::move(admission), keep, version]() mutable {
                if (admission.answer) return self->send(std::move(*admission.answer), keep, version);
                self->wait_for_room(std::move(admission), keep, version);
            });
        });
    }

    void wait_for_room(UploadAdmission admission, bool keep, unsigned version) {
        auto wake = [weak = weak_from_this(), home = stream_.get_executor()] {
            net::post(home, [weak] {
                if (auto self = weak.lock()) self->try_room();
            });
        };
        room_.emplace(RoomWait{std::move(admission.body), admission.need, admission.text_bytes, {},
                               std::chrono::steady_clock::now(), keep, version});
        room_->place = ctx_->budget->line_up(room_->need, std::move(wake));
        if (!room_timer_) room_timer_.emplace(stream_.get_executor());
        look_while_waiting();
    }

    // While the upload waits, its client is looked at now and then: one that
    // has gone gives up its place.
    void look_while_waiting() {
        if (!room_) return;
        room_timer_->expires_after(kRoomLook);
        room_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->room_) return;
            if (peer_gone(self->stream_.socket().native_handle())) {
                self->room_.reset();
                return self->close();
            }
            self->try_room();
            self->look_while_waiting();
        });
    }

    void try_room() {
        if (!room_ || !room_->place.waiting()) return;
        MemoryBudget::Reservation held = ctx_->budget->open();
        if (!held.take_turn(room_->place)) {
            const auto waited = std::chrono::steady_clock::now() - room_->since;
            if (waited < ctx_->limits.upload_room_wait) return;
            const auto [keep, version, need] = std::tuple(room_->keep, room_->version, room_->need);
            room_.reset();
            return send(upload_waited_too_long(need, std::chrono::round<std::chrono::seconds>(waited),
                                               *ctx_->budget),
                        keep, version);
        }
        RoomWait wait = std::move(*room_);
        room_.reset();
        room_timer_->cancel();
        auto state = ctx_->state;
        blocking([state, body = std::move(wait.body), held = std::move(held), text = wait.text_bytes]() mutable {
            return store_upload(*state, std::move(body), std::move(held), text);
        },
                 wait.keep, wait.version);
    }

    static RouteAnswer handler_failed(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            wire::log_event(wire::LogLevel::Error, kServerLogTarget, std::string("request handler failed: ") + e.what());
        } catch (...) {
            wire::log_event(wire::LogLevel::Error, kServerLogTarget, "request handler failed");
        }
        return RouteAnswer::status_only(500);
    }

    template <typename F>
    void blocking(F work, bool keep, unsigned version) {
        auto home = stream_.get_executor();
        net::post(ctx_->blocking, [self = shared_from_this(), home, work = std::move(work), keep, version]() mutable {
            RouteAnswer answer;
            try {
                answer = work();
            } catch (...) {
                answer = handler_failed(std::current_exception());
            }
            net::post(home, [self, answer = std::move(answer), keep, version]() mutable {
                self->send(std::move(answer), keep, version);
            });
        });
    }

    void send(RouteAnswer answer, bool keep, unsigned version) {
        response_.emplace(static_cast<http::status>(answer.status), version);
        if (!answer.content_type.empty()) response_->set(http::field::content_type, answer.content_type);
        if (answer.retry_after) response_->set(http::field::retry_after, std::to_string(answer.retry_after->count()));
        response_->body() = std::move(answer.body);
        response_->keep_alive(keep);
        response_->prepare_payload();
        stream_.expires_after(ctx_->limits.keep_alive_timeout);
        http::async_write(stream_, *response_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this()));
    }

    // Answers from the head and closes; whatever body follows is read off
    // (up to a bound) and dropped, never kept.
    void refuse(RouteAnswer answer) {
        upload_memory_.release();
        drain_after_write_ = true;
        send(std::move(answer), false, parser_->get().version());
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return close();
        if (!response_->keep_alive()) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            if (drain_after_write_) return drain();
            return close();
        }
        // A large answer (a "/download") is freed here: what the allocator
        // keeps of it goes back to the system, off the network thread.
        const bool large = response_->body().size() >= kReleaseAboveBytes;
        response_.reset();
        if (large) net::post(ctx_->blocking, [] { release_free_memory(); });
        answered_before_ = true;
        read_head();
    }

    void drain() {
        drained_ = buffer_.size();
        buffer_.consume(buffer_.size());
        stream_.expires_after(kDrainTime);
        drain_more();
    }

    void drain_more() {
        if (drained_ >= kDrainLimit) return close();
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec) return self->close();
            self->drain_more();
        });
    }

    // The head's token was accepted: the connection is no longer taken at the cap.
    void leave_evictable() {
        if (evictable_ != 0) ctx_->evictable.remove(std::exchange(evictable_, 0));
    }

    // The listener needs room: unless a token was accepted meanwhile, this
    // connection goes, whatever it was doing (its pending operation ends
    // with an error, which closes it).
    void taken_by_listener() {
        if (evictable_ == 0) return;
        evictable_ = 0;
        close();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }
};

}  // namespace

void start_http_session(tcp::socket socket, std::shared_ptr<ServerContext> ctx) {
    auto session = std::make_shared<HttpSession>(std::move(socket), std::move(ctx));
    session->enter_evictable();
    session->run();
}

}  // namespace vorn::server::detail
