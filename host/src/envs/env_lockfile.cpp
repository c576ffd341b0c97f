/*
 * Turns an environment's lockfile record into indented JSON and reads it back. One table of fields
 * serves both directions, and writing passes the resulting text through a formatter that tracks
 * only the nesting depth and whether it is inside a string.
 */
#include "vorn/host/envs/env_lockfile.hpp"

namespace vorn::host {

const wire::Union<EnvType::Variant>& env_type_union() {
    using U = wire::Union<EnvType::Variant>;
    static const U u = U::external("EnvType", {
        U::unit<EnvType::Venv>("venv"),
        U::unit<EnvType::Conda>("conda"),
    });
    return u;
}

const wire::Record<EnvLockfile>& env_lockfile_record() {
    using L = EnvLockfile;
    static const wire::Record<L> r("EnvLockfile", {
        wire::field("packages", &L::packages),
        wire::field("requirements_hash", &L::requirements_hash),
        wire::field("env_type", &L::env_type),
        wire::field("python_version", &L::python_version),
    });
    return r;
}

std::string EnvLockfile::to_text() const { return pretty_json(env_lockfile_record().to_json(*this)); }

wire::WireResult<EnvLockfile> EnvLockfile::from_text(std::string_view text) {
    return env_lockfile_record().from_json(text);
}

// Expects valid JSON without spaces between tokens: nothing is checked, and a space outside a
// string would be copied as it is. For {"a":[1,2]} the 1 and the 2 each get a line of their own,
// indented by four spaces.
std::string pretty_json(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    auto newline = [&] {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    };
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            out.push_back(c);
            // The character after a backslash is copied along with it, so the inner quote of
            // "a\"b" does not end the string.
            if (c == '\\' && i + 1 < compact.size()) {
                out.push_back(compact[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            case '{':
            case '[': {
                out.push_back(c);
                const char close = c == '{' ? '}' : ']';
                // An empty object or array stays on one line as {} or []; its closing bracket is
                // consumed here, so the depth does not change.
                if (i + 1 < compact.size() && compact[i + 1] == close) {
                    out.push_back(close);
                    ++i;
                } else {
                    ++depth;
                    newline();
                }
                break;
            }
            case '}':
            case ']':
                // Lowered before the line break, so the bracket lines up with the line that opened
                // it; the check keeps the unsigned depth from wrapping on an unmatched bracket.
                if (depth > 0) --depth;
                newline();
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newline();
                break;
            case ':':
                out.append(": ");
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace vorn::host
