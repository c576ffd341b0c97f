// EnvLockfile: what a prepared Python environment records about itself in its
// "lockfile.json": the packages it was given, the hash of the requirements
// text, how it was built and its interpreter's version. Written pretty-printed
// (two blanks per level); read from an object or an array of the four fields.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/protocol/wire_support.hpp"
#include "vorn/wire/errors.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::host {

// How an environment was built: "venv" or "conda".
struct EnvType {
    struct Venv {
        friend bool operator==(const Venv&, const Venv&) = default;
    };
    struct Conda {
        friend bool operator==(const Conda&, const Conda&) = default;
    };
    using Variant = std::variant<Venv, Conda>;
    Variant v = Venv{};

    static EnvType of(bool use_conda) { return use_conda ? EnvType{Conda{}} : EnvType{Venv{}}; }
    friend bool operator==(const EnvType&, const EnvType&) = default;
};

const wire::Union<EnvType::Variant>& env_type_union();

}  // namespace vorn::host

template <>
struct vorn::wire::Codec<vorn::host::EnvType>
    : vorn::protocol::WrappedUnionCodec<vorn::host::EnvType, vorn::host::env_type_union> {};

namespace vorn::host {

struct EnvLockfile {
    std::map<std::string, std::string> packages;  // lower-case name to recorded version
    std::string requirements_hash;
    EnvType env_type;
    std::string python_version;  // "3.12.1"; older releases wrote "3.11" whatever the interpreter

    // The file's text: pretty JSON, keys in field order, no final line break.
    std::string to_text() const;
    static wire::WireResult<EnvLockfile> from_text(std::string_view text);

    friend bool operator==(const EnvLockfile&, const EnvLockfile&) = default;
};

const wire::Record<EnvLockfile>& env_lockfile_record();

// Compact JSON text laid out with line breaks and two blanks per level, a
// blank after each colon; empty objects and arrays stay "{}" and "[]".
std::string pretty_json(std::string_view compact);

}  // namespace vorn::host
