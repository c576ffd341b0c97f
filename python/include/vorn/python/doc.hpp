// Docstrings in the interpreter's signature-carrying form, so that Python
// shows the signature as __text_signature__ and the body as __doc__:
// "name(sig)\n--\n\nbody". The module turns pybind11's own generated
// signatures off; pybind11 copies the text, so a temporary may be passed.
#pragma once

#include <string>
#include <string_view>

namespace vorn::python {

// `signature` is the first line, e.g. "fit($self, x, y=None, batch_size=None)".
inline std::string doc(std::string_view signature, std::string_view body = {}) {
    std::string out;
    out.reserve(signature.size() + 4 + body.size());
    out.append(signature);
    out.append("\n--\n\n");
    out.append(body);
    return out;
}

}  // namespace vorn::python
