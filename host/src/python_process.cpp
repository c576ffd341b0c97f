#include "vorn/host/python_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "command_text.hpp"
#include "vorn/core/store/file_io.hpp"
#include "vorn/host/child_script.hpp"
#include "vorn/worker/base64.hpp"
#include "vorn/worker/log.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::host {
namespace {

using worker::LogLevel;
using worker::log_event;

constexpr std::string_view kLogTarget = "vornify_worker::python_process";

VornError other(std::string text) { return VornError::other(std::move(text)); }

// The system error's text as the rest of the system writes it: "Broken pipe (os error 32)".
std::string errno_text(int err) { return store::os_error_text(err); }

// A member of a reply object, or null.
const wire::Content* member(const wire::Content& obj, std::string_view key) {
    if (!obj.is_map()) return nullptr;
    for (const auto& [k, v] : obj.as_map()) {
        if (k.is_str() && k.as_str() == key) return &v;
    }
    return nullptr;
}

// A text member of an object, or `fallback` when absent or not a text.
std::string text_member(const wire::Content& obj, std::string_view key, std::string_view fallback) {
    const wire::Content* m = member(obj, key);
    return m && m->is_str() ? m->as_str() : std::string(fallback);
}

bool ok_of(const wire::Content& reply) {
    const wire::Content* ok = member(reply, "ok");
    return ok && ok->kind() == wire::Content::Kind::Bool && ok->as_bool();
}

// The numbers of one row of a two-dimensional result, non-numbers skipped.
void append_numbers(std::vector<double>& out, const wire::Content& row) {
    if (const wire::NumberCells* cells = row.packed()) {
        for (std::size_t i = 0; i < cells->size(); ++i) {
            if (cells->kind_at(i) != wire::Content::Kind::Null) out.push_back(cells->f64_at(i));
        }
        return;
    }
    for (const wire::Content& cell : row.as_seq()) {
        if (cell.is_number()) out.push_back(cell.number_as_f64());
    }
}

std::size_t seq_size(const wire::Content& seq) {
    if (const wire::NumberCells* cells = seq.packed()) return cells->size();
    return seq.as_seq().size();
}

// The value form with its keys in ascending order ("data" before "type"),
// written straight from the value: a tensor's numbers go out in one pass.
void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const Tensor& t = v.as_tensor();
            out += R"({"data":{"shape":[)";
            for (std::size_t i = 0; i < t.shape.size(); ++i) {
                if (i) out += ',';
                wire::write_u64(out, t.shape[i]);
            }
            out += R"(],"values":[)";
            wire::write_f64_list(out, t.values);
            out += R"(]},"type":"Tensor"})";
            return;
        }
        case Value::Kind::Json:
            out += R"({"data":)";
            wire::write_json(out, v.as_json());
            out += R"(,"type":"Json"})";
            return;
        case Value::Kind::Bytes: {
            out += R"({"data":[)";
            bool first = true;
            for (std::uint8_t b : v.as_bytes()) {
                if (!first) out += ',';
                first = false;
                wire::write_u64(out, b);
            }
            out += R"(],"type":"Bytes"})";
            return;
        }
        case Value::Kind::Empty:
            out += R"({"type":"Empty"})";
            return;
    }
}

void write_key(std::string& out, std::string_view key) {
    wire::write_string(out, key);
    out += ':';
}

void write_ids(std::string& out, const std::vector<std::string>& ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        wire::write_string(out, ids[i]);
    }
    out += ']';
}

Result<Value> reply_value(const wire::Content& reply) {
    if (ok_of(reply)) {
        const wire::Content* result = member(reply, "result");
        return result ? PythonProcess::content_to_value(*result) : Value::empty();
    }
    return std::unexpected(other("Python error: " + text_member(reply, "error", "unknown error") + "\n" +
                                 text_member(reply, "traceback", "")));
}

// A write to a child that died raises SIGPIPE; it is held blocked on this
// thread for the write, and one it caused is taken back, so the failure is
// EPIPE whatever the process does with the signal.
class SigpipeGuard {
public:
    SigpipeGuard() {
        // A process that ignores SIGPIPE (an interpreter does) needs none of this.
        struct sigaction current{};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
        active_ = true;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeGuard() {
        if (!active_) return;
        if (raised_ && !sigismember(&pending_before_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t old_mask_{};
    sigset_t pending_before_{};
    bool active_ = false;
    bool raised_ = false;
};

long long millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PythonProcess::PythonProcess(Process child, std::vector<std::string> node_ids)
    : child_(std::move(child)), node_ids_(std::move(node_ids)), live_(true) {}

PythonProcess& PythonProcess::operator=(PythonProcess&& other) noexcept {
    if (this != &other) {
        release();
        child_ = std::move(other.child_);
        node_ids_ = std::move(other.node_ids_);
        pending_ = std::move(other.pending_);
        pending_pos_ = other.pending_pos_;
        failure_ = std::move(other.failure_);
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

PythonProcess::~PythonProcess() { release(); }

void PythonProcess::release() {
    if (!live_) return;
    // A moved-from process has no child left to talk to. The child is told
    // to shut down while this process still counts as live: it is what lets
    // the SHUTDOWN command through.
    if (child_.pid() > 0) shutdown();
    live_ = false;
    if (child_.pid() > 0) {
        (void)child_.kill();
        (void)child_.wait();
    }
}

Result<PythonProcess> PythonProcess::spawn(std::string_view python, const std::vector<ChildFilter>& filters) {
    SpawnOptions options;
    options.argv = {std::string(python), "-c", std::string(child_script())};
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Inherit;
    auto child = Process::spawn(options);
    if (!child) return std::unexpected(other("failed to spawn python: " + start_error_text(child.error())));
    if (child->stdin_fd() < 0) return std::unexpected(other("no stdin"));
    if (child->stdout_fd() < 0) return std::unexpected(other("no stdout"));

    std::vector<std::string> ids;
    ids.reserve(filters.size());
    std::string line = R"({"cmd":"LOAD","filters":[)";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const ChildFilter& f = filters[i];
        ids.push_back(f.node_id);
        if (i) line += ',';
        line += '{';
        write_key(line, "id");
        wire::write_string(line, f.node_id);
        line += ',';
        write_key(line, "pickle_b64");
        line += '"';
        worker::base64_encode_to(line, f.pickled);
        line += "\",";
        write_key(line, "trainable");
        line += f.trainable ? "true" : "false";
        line += '}';
    }
    line += "]}";

    PythonProcess process(std::move(*child), std::move(ids));
    VORN_TRY(wire::Content reply, process.exchange("LOAD", "", std::move(line)));
    if (!ok_of(reply)) return std::unexpected(other("LOAD failed: " + text_member(reply, "error", "unknown error")));
    return process;
}

VornError PythonProcess::fail(std::string text) {
    if (!failure_) failure_ = text;
    return other(std::move(text));
}

Status PythonProcess::write_line(const std::string& line) {
    SigpipeGuard guard;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(child_.stdin_fd(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (err == EPIPE) guard.raised();
            return std::unexpected(fail("write to python stdin: " + errno_text(err)));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> PythonProcess::read_line() {
    // Bytes past the newline of a reply stay in `pending_`; with one command in
    // flight there are none, but nothing is lost if a child ever writes ahead.
    std::size_t scanned = pending_pos_;
    for (;;) {
        std::size_t nl = pending_.find('\n', scanned);
        if (nl != std::string::npos) {
            if (pending_pos_ == 0 && nl + 1 == pending_.size()) return std::exchange(pending_, std::string());
            std::string line = pending_.substr(pending_pos_, nl + 1 - pending_pos_);
            pending_pos_ = nl + 1;
            if (pending_pos_ == pending_.size()) {
                pending_.clear();
                pending_pos_ = 0;
            }
            return line;
        }
        scanned = pending_.size();
        if (pending_pos_ > 0 && pending_pos_ * 2 > pending_.size()) {
            pending_.erase(0, pending_pos_);
            scanned -= pending_pos_;
            pending_pos_ = 0;
        }
        const std::size_t old = pending_.size();
        // Grow geometrically so a reply of many megabytes is read in few
        // calls; the room is not cleared first, only what arrives is kept.
        const std::size_t room = std::max<std::size_t>(65536, old);
        ssize_t n = 0;
        int err = 0;
        pending_.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
            do {
                n = ::read(child_.stdout_fd(), data + old, room);
            } while (n < 0 && errno == EINTR);
            err = errno;
            return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) return std::unexpected(fail("read from python stdout: " + errno_text(err)));
        if (n == 0) {
            // What a child wrote before it ended is its reply, even without a
            // line end (a child killed while writing a long one): it fails to
            // parse and is shown. Only nothing at all is a closed stream.
            if (pending_pos_ < pending_.size()) {
                std::string line = pending_.substr(pending_pos_);
                pending_.clear();
                pending_pos_ = 0;
                return line;
            }
            return std::unexpected(fail("python process closed stdout (crashed?)"));
        }
    }
}

Result<wire::Content> PythonProcess::exchange(std::string_view action, std::string_view node_id, std::string line) {
    if (failure_) return std::unexpected(other("python process unusable: " + *failure_));
    if (!live_ || child_.pid() <= 0) return std::unexpected(other("python process unusable: no child"));

    std::string described = std::string("→ Python action=") + std::string(action) + " node_id=" + std::string(node_id);
    log_event(LogLevel::Debug, kLogTarget, described);
    const auto start = std::chrono::steady_clock::now();

    line += '\n';
    VORN_CHECK(write_line(line));
    line.clear();
    line.shrink_to_fit();

    auto raw = read_line();
    if (!raw) {
        if (raw.error().text() == "python process closed stdout (crashed?)") {
            log_event(LogLevel::Error, kLogTarget,
                      "Python process closed stdout (crashed?) action=" + std::string(action));
        }
        return std::unexpected(std::move(raw).error());
    }
    auto parsed = wire::parse_content(*raw);
    if (!parsed) {
        return std::unexpected(other("parse python response: " + parsed.error().message() + "\nraw: " + *raw));
    }
    wire::Content reply = std::move(*parsed);
    if (ok_of(reply)) {
        log_event(LogLevel::Debug, kLogTarget,
                  "← Python OK action=" + std::string(action) + " node_id=" + std::string(node_id) +
                      " duration_ms=" + std::to_string(millis_since(start)));
    } else {
        log_event(LogLevel::Error, kLogTarget,
                  "Python filter error action=" + std::string(action) + " node_id=" + std::string(node_id) +
                      " error=" + text_member(reply, "error", "?"));
        std::string traceback = text_member(reply, "traceback", "");
        if (!traceback.empty()) log_event(LogLevel::Error, kLogTarget, "Python traceback:\n" + traceback);
    }
    return reply;
}

Result<wire::Json> PythonProcess::send(const wire::Json& command) {
    if (!command.is_object()) return std::unexpected(other("serialize cmd: command is not an object"));
    const wire::Json* cmd = command.get("cmd");
    const wire::Json* node = command.get("node_id");
    std::string action = cmd && cmd->is_string() ? cmd->as_string() : "?";
    std::string node_id = node && node->is_string() ? node->as_string() : "";
    VORN_TRY(wire::Content reply, exchange(action, node_id, wire::to_text(command)));
    auto doc = wire::read_json(reply);
    if (!doc) return std::unexpected(other("parse python response: " + doc.error().message()));
    return std::move(*doc);
}

Result<Value> PythonProcess::fit(std::string_view node_id, const Value& x, const Value* y) {
    std::string line = R"({"cmd":"FIT","data":)";
    write_value(line, x);
    line += ",";
    write_key(line, "node_id");
    wire::write_string(line, node_id);
    if (y) {
        line += R"(,"y":)";
        write_value(line, *y);
    }
    line += '}';
    VORN_TRY(wire::Content reply, exchange("FIT", node_id, std::move(line)));
    return reply_value(reply);
}

Result<Value> PythonProcess::forward(std::string_view node_id, const Value& x, const Value& state) {
    std::string line = R"({"cmd":"FORWARD","data":)";
    write_value(line, x);
    line += ",";
    write_key(line, "node_id");
    wire::write_string(line, node_id);
    line += R"(,"state":)";
    write_value(line, state);
    line += '}';
    VORN_TRY(wire::Content reply, exchange("FORWARD", node_id, std::move(line)));
    return reply_value(reply);
}

Result<CompositeFit> PythonProcess::composite_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                  const Value* y) {
    std::string line = R"({"cmd":"COMPOSITE_FIT","data":)";
    write_value(line, x);
    line += R"(,"node_ids":)";
    write_ids(line, node_ids);
    if (y) {
        line += R"(,"y":)";
        write_value(line, *y);
    }
    line += '}';
    VORN_TRY(wire::Content reply, exchange("COMPOSITE_FIT", "", std::move(line)));
    VORN_TRY(Value output, reply_value(reply));
    CompositeFit fit{std::move(output), {}};
    if (const wire::Content* states = member(reply, "states"); states && states->is_map()) {
        for (const auto& [id, state] : states->as_map()) {
            if (!id.is_str() || !state.is_str()) continue;
            auto bytes = worker::base64_decode(state.as_str());
            if (!bytes) return std::unexpected(other("decode state: " + bytes.error().message()));
            fit.states.insert_or_assign(id.as_str(), Value::bytes(std::move(*bytes)));
        }
    }
    return fit;
}

Result<CompositeFit> PythonProcess::batched_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                const Value* y, std::uint64_t batch_size) {
    std::string line = R"({"batch_size":)";
    wire::write_u64(line, batch_size);
    line += R"(,"cmd":"BATCHED_FIT","data":)";
    write_value(line, x);
    line += R"(,"node_ids":)";
    write_ids(line, node_ids);
    if (y) {
        line += R"(,"y":)";
        write_value(line, *y);
    }
    line += '}';
    VORN_TRY(wire::Content reply, exchange("BATCHED_FIT", "", std::move(line)));
    VORN_TRY(Value output, reply_value(reply));
    CompositeFit fit{std::move(output), {}};
    if (const wire::Content* states = member(reply, "states"); states && states->is_map()) {
        for (const auto& [id, state] : states->as_map()) {
            if (id.is_str()) fit.states.insert_or_assign(id.as_str(), content_to_value(state));
        }
    }
    return fit;
}

Status PythonProcess::set_state(std::string_view node_id, const Value& state) {
    if (!state.is_bytes()) return std::unexpected(other("set_state expects Value::Bytes"));
    std::string line = R"({"cmd":"SET_STATE",)";
    write_key(line, "node_id");
    wire::write_string(line, node_id);
    line += R"(,"state_b64":")";
    worker::base64_encode_to(line, state.as_bytes());
    line += "\"}";
    VORN_TRY(wire::Content reply, exchange("SET_STATE", node_id, std::move(line)));
    if (!ok_of(reply)) return std::unexpected(other("set_state: " + text_member(reply, "error", "?")));
    return {};
}

void PythonProcess::shutdown() {
    if (failure_ || child_.pid() <= 0 || child_.stdin_fd() < 0) return;
    (void)exchange("SHUTDOWN", "", R"({"cmd":"SHUTDOWN"})");
    if (!failure_) failure_ = "python process shut down";
}

Result<Value> PythonProcess::response_to_value(const wire::Json& reply) {
    return reply_value(wire::content_from_json(reply));
}

Value PythonProcess::json_to_value(const wire::Json& json) { return content_to_value(wire::content_from_json(json)); }

Value PythonProcess::content_to_value(const wire::Content& content) {
    if (content.is_null()) return Value::empty();
    if (content.is_seq() && seq_size(content) > 0) {
        const std::size_t rows = seq_size(content);
        // Every element a number (a null is not one): a vector.
        if (auto flat = wire::read_f64_list(content, false)) return Value::tensor(std::move(*flat), {rows});
        if (!content.packed() && content.as_seq().front().is_seq()) {
            const auto& items = content.as_seq();
            const std::size_t cols = seq_size(items.front());
            std::vector<double> values;
            values.reserve(rows * cols);
            for (const wire::Content& row : items) {
                if (row.is_seq()) append_numbers(values, row);
            }
            if (values.size() == rows * cols) return Value::tensor(std::move(values), {rows, cols});
        }
    }
    auto doc = wire::read_json(content);
    return doc ? Value::json(std::move(*doc)) : Value::empty();
}

}  // namespace vorn::host
