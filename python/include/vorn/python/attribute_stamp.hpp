// AttributeStamp: proof that reading some attributes of an object would give
// what it gave when the stamp was taken, without reading them: the object's
// type and that type's version are unchanged (any change to a class or its
// bases gives a new version), its instance dict is the same dict, and no
// watched instance dict has changed since. Taken only for objects whose
// lookups of those names are plain: the generic attribute lookup, and no
// descriptor for them on the type. Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <pybind11/pybind11.h>

namespace vorn::python {

class AttributeStamp {
public:
    // A stamp of `obj` for lookups of `names` (interned strings), or nothing
    // when those lookups could give other values with the stamp still holding.
    static std::optional<AttributeStamp> take(PyObject* obj, std::span<PyObject* const> names);

    // Whether `obj` is as it was when the stamp was taken.
    bool holds(PyObject* obj) const;

private:
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
    PyObject* dict_ = nullptr;  // compared by address only: its end is a change
    std::uint64_t changes_ = 0;
};

}  // namespace vorn::python
