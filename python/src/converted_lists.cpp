#include "vorn/python/converted_lists.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn::python {

namespace {

// Enough for a chain's one hand-over plus a few parallel inputs.
constexpr std::size_t kMaxKept = 4;

// Lists of a flat or 2-D tensor (the only shapes kept), found by the address
// of its numbers and its shape.
struct Kept {
    const double* data = nullptr;
    std::size_t dims = 0;
    std::uint64_t shape[2] = {0, 0};
    std::uint64_t print = 0;
    std::uint64_t age = 0;  // the oldest gives way first
    py::object lists;       // null for a free slot

    bool holds(const Tensor& t) const {
        return lists && data == t.values.data() && dims == t.shape.size() && shape[0] == t.shape[0] &&
               (dims == 1 || shape[1] == t.shape[1]);
    }
};

// Never destroyed: the lists go with the interpreter, not with static destructors.
struct Pool {
    int scopes = 0;
    std::size_t used = 0;
    std::uint64_t offers = 0;
    Kept kept[kMaxKept];
};

Pool& pool() {
    static auto* p = new Pool();
    return *p;
}

// A fingerprint of a tensor's numbers, read in one sequential pass: what tells
// the tensor that was offered from another one allocated at the same address
// later, at a fraction of the cost of comparing every float object again.
// Four lanes, so that the multiplications overlap.
std::uint64_t fingerprint(const Tensor& t) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t lanes[4] = {t.values.size(), 0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL};
    const double* v = t.values.data();
    const std::size_t n = t.values.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) lanes[k] = std::rotl(lanes[k] ^ std::bit_cast<std::uint64_t>(v[i + k]), 29) * kMul;
    for (; i < n; ++i) lanes[0] = std::rotl(lanes[0] ^ std::bit_cast<std::uint64_t>(v[i]), 29) * kMul;
    std::uint64_t h = 0;
    for (std::uint64_t l : lanes) h = std::rotl(h ^ l, 31) * kMul;
    return h ^ (h >> 32);
}

bool same_float(PyObject* item, double expected) {
    if (!PyFloat_CheckExact(item)) return false;
    const double d = PyFloat_AS_DOUBLE(item);
    return std::memcmp(&d, &expected, sizeof d) == 0;  // NaN is NaN, -0.0 is not 0.0
}

bool same_floats(PyObject* list, const double* values, std::size_t n) {
    if (!PyList_CheckExact(list) || static_cast<std::size_t>(PyList_GET_SIZE(list)) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!same_float(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), values[i])) return false;
    return true;
}

// Whether only the caller's one reference holds `lists`, and only `lists`
// holds each row; `lists` is known to convert to `t`.
bool unshared(PyObject* lists, const Tensor& t) {
    if (t.shape.size() != 2) return true;
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(lists); ++r)
        if (Py_REFCNT(PyList_GET_ITEM(lists, r)) != 1) return false;
    return true;
}

}  // namespace

bool still_converts_to(PyObject* obj, const Tensor& t) {
    if (t.shape.size() != 2) return same_floats(obj, t.values.data(), t.values.size());
    const std::size_t rows = t.shape[0];
    const std::size_t cols = t.shape[1];
    if (rows * cols != t.values.size()) return false;
    if (!PyList_CheckExact(obj) || static_cast<std::size_t>(PyList_GET_SIZE(obj)) != rows) return false;
    for (std::size_t r = 0; r < rows; ++r)
        if (!same_floats(PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(r)), t.values.data() + r * cols, cols))
            return false;
    return true;
}

ConversionScope::ConversionScope() { ++pool().scopes; }

ConversionScope::~ConversionScope() {
    Pool& p = pool();
    if (--p.scopes > 0 || p.used == 0) return;
    for (Kept& k : p.kept) {
        py::object gone = std::move(k.lists);
        k.lists = py::object();
    }
    p.used = 0;
}

namespace converted_lists {

py::object take(const Tensor& t) {
    Pool& p = pool();
    if (p.used == 0) return {};
    for (Kept& k : p.kept) {
        if (!k.holds(t)) continue;
        py::object lists = std::move(k.lists);
        k.lists = py::object();
        --p.used;
        // The same address may hold another tensor by now; one of the same
        // numbers has these very lists as its conversion.
        if (k.print != fingerprint(t)) return {};
        return lists;
    }
    return {};
}

void offer(const Tensor& t, py::object lists, bool plain) {
    Pool& p = pool();
    if (p.scopes == 0 || t.values.empty() || t.shape.empty() || t.shape.size() > 2 || !lists ||
        Py_REFCNT(lists.ptr()) != 1) {
        return;
    }
    if (!plain && !still_converts_to(lists.ptr(), t)) return;
    if (!unshared(lists.ptr(), t)) return;
    // Rows of floats only can be in no reference cycle, as the rows from_value makes.
    if (t.shape.size() == 2)
        for (Py_ssize_t r = 0; r < PyList_GET_SIZE(lists.ptr()); ++r) PyObject_GC_UnTrack(PyList_GET_ITEM(lists.ptr(), r));
    // The slot of the same numbers, else a free one, else the oldest.
    Kept* slot = nullptr;
    for (Kept& k : p.kept)
        if (k.holds(t)) slot = &k;
    if (slot == nullptr)
        for (Kept& k : p.kept)
            if (!k.lists) slot = &k;
    if (slot == nullptr) {
        slot = &p.kept[0];
        for (Kept& k : p.kept)
            if (k.age < slot->age) slot = &k;
    }
    if (!slot->lists) ++p.used;
    py::object replaced = std::move(slot->lists);
    slot->data = t.values.data();
    slot->dims = t.shape.size();
    slot->shape[0] = t.shape[0];
    slot->shape[1] = t.shape.size() == 2 ? t.shape[1] : 0;
    slot->print = fingerprint(t);
    slot->age = ++p.offers;
    slot->lists = std::move(lists);
}

}  // namespace converted_lists

}  // namespace vorn::python
