#include "vorn/host/python_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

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

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A text member of an object, or `fallback` when absent or not a text.
std::string text_member(const wire::Json& obj, std::string_view key, std::string_view fallback) {
    const wire::Json* m = obj.get(key);
    return m && m->is_string() ? m->as_string() : std::string(fallback);
}

bool ok_of(const wire::Json& reply) {
    const wire::Json* ok = reply.get("ok");
    return ok && ok->is_bool() && ok->as_bool();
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

// A write to a child that died raises SIGPIPE; it is held blocked on this
// thread for the write, and one it caused is taken back, so the failure is
// EPIPE whatever the process does with the signal.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeGuard() {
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
    live_ = false;
    // A moved-from process has no child left to talk to.
    if (child_.pid() > 0) {
        shutdown();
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
    if (!child) return std::unexpected(other("failed to spawn python: " + child.error().io_error().message()));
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
    VORN_TRY(wire::Json reply, process.exchange("LOAD", "", std::move(line)));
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
        std::size_t old = pending_.size();
        // Grow geometrically so a reply of many megabytes is read in few calls.
        std::size_t room = std::max<std::size_t>(65536, old);
        pending_.resize(old + room);
        ssize_t n;
        do {
            n = ::read(child_.stdout_fd(), pending_.data() + old, room);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            int err = errno;
            pending_.resize(old);
            return std::unexpected(fail("read from python stdout: " + errno_text(err)));
        }
        pending_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) {
            // A partial line at the end is no reply either.
            return std::unexpected(fail("python process closed stdout (crashed?)"));
        }
    }
}

Result<wire::Json> PythonProcess::exchange(std::string_view action, std::string_view node_id, std::string line) {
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
    auto parsed = wire::parse_json(*raw);
    if (!parsed) {
        return std::unexpected(other("parse python response: " + parsed.error().message() + "\nraw: " + *raw));
    }
    wire::Json reply = std::move(*parsed);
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
    std::string action = text_member(command, "cmd", "?");
    std::string node_id = text_member(command, "node_id", "");
    return exchange(action, node_id, wire::to_text(command));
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
    VORN_TRY(wire::Json reply, exchange("FIT", node_id, std::move(line)));
    return response_to_value(reply);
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
    VORN_TRY(wire::Json reply, exchange("FORWARD", node_id, std::move(line)));
    return response_to_value(reply);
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
    VORN_TRY(wire::Json reply, exchange("COMPOSITE_FIT", "", std::move(line)));
    VORN_TRY(Value output, response_to_value(reply));
    CompositeFit fit{std::move(output), {}};
    if (const wire::Json* states = reply.get("states"); states && states->is_object()) {
        for (const auto& [id, state] : states->as_object()) {
            if (!state.is_string()) continue;
            auto bytes = worker::base64_decode(state.as_string());
            if (!bytes) return std::unexpected(other("decode state: " + bytes.error().message()));
            fit.states.emplace(id, Value::bytes(std::move(*bytes)));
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
    VORN_TRY(wire::Json reply, exchange("BATCHED_FIT", "", std::move(line)));
    VORN_TRY(Value output, response_to_value(reply));
    CompositeFit fit{std::move(output), {}};
    if (const wire::Json* states = reply.get("states"); states && states->is_object()) {
        for (const auto& [id, state] : states->as_object()) fit.states.emplace(id, json_to_value(state));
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
    VORN_TRY(wire::Json reply, exchange("SET_STATE", node_id, std::move(line)));
    if (!ok_of(reply)) return std::unexpected(other("set_state: " + text_member(reply, "error", "?")));
    return {};
}

void PythonProcess::shutdown() {
    if (failure_ || child_.pid() <= 0 || child_.stdin_fd() < 0) return;
    (void)exchange("SHUTDOWN", "", R"({"cmd":"SHUTDOWN"})");
    if (!failure_) failure_ = "python process shut down";
}

Result<Value> PythonProcess::response_to_value(const wire::Json& reply) {
    if (ok_of(reply)) {
        const wire::Json* result = reply.get("result");
        return result ? json_to_value(*result) : Value::empty();
    }
    return std::unexpected(other("Python error: " + text_member(reply, "error", "unknown error") + "\n" +
                                 text_member(reply, "traceback", "")));
}

Value PythonProcess::json_to_value(const wire::Json& json) {
    if (json.is_null()) return Value::empty();
    if (json.is_array()) {
        const wire::JsonArray& items = json.as_array();
        if (!items.empty()) {
            bool all_numbers = true;
            for (const wire::Json& item : items) {
                if (!item.is_number()) {
                    all_numbers = false;
                    break;
                }
            }
            if (all_numbers) {
                std::vector<double> values;
                values.reserve(items.size());
                for (const wire::Json& item : items) values.push_back(item.to_f64());
                return Value::tensor(std::move(values), {items.size()});
            }
            if (items.front().is_array()) {
                const std::size_t cols = items.front().as_array().size();
                std::vector<double> values;
                values.reserve(items.size() * cols);
                for (const wire::Json& row : items) {
                    if (!row.is_array()) continue;
                    for (const wire::Json& cell : row.as_array()) {
                        if (cell.is_number()) values.push_back(cell.to_f64());
                    }
                }
                if (values.size() == items.size() * cols) {
                    return Value::tensor(std::move(values), {items.size(), cols});
                }
            }
        }
    }
    return Value::json(json);
}

}  // namespace vorn::host
