// Both unions are declared once as wire unions (the engine's rules for unions
// tagged from outside) and converted to and from the core types at the edge.
#include "vorn/core/filter_wire.hpp"

#include <variant>

#include "vorn/wire/record.hpp"

namespace vorn {

namespace {

using wire::Content;
using wire::WireResult;

// Empty types, one per name, because the union tells its variants apart by C++ type.
struct StatelessForm {};
struct TrainableForm {};
struct OpaqueForm {};
using KindForm = std::variant<StatelessForm, TrainableForm, OpaqueForm>;

// The table is built on the first call and then shared by both readers below; later calls only
// return the reference.
const wire::Union<KindForm>& kind_union() {
    using U = wire::Union<KindForm>;
    static const U u = U::external("FilterKind", {
                                                     U::unit<StatelessForm>("Stateless"),
                                                     U::unit<TrainableForm>("Trainable"),
                                                     U::unit<OpaqueForm>("Opaque"),
                                                 });
    return u;
}

// Relies on KindForm listing its alternatives in the order of the FilterKind values: TrainableForm
// has index 1, so it becomes the kind whose value is 1. Reordering either side alone would
// silently swap kinds.
FilterKind kind_of(const KindForm& f) { return static_cast<FilterKind>(f.index()); }

// Has the same member as TagForm but stays a separate type, since the type is all that records
// which name the text came under.
struct WorkerIdForm {
    std::string text;
};
struct TagForm {
    std::string text;
};
using TargetForm = std::variant<WorkerIdForm, TagForm>;

const wire::Union<TargetForm>& target_union() {
    using U = wire::Union<TargetForm>;
    static const U u = U::external("RemoteTarget", {
                                                       U::newtype<WorkerIdForm>("WorkerId", &WorkerIdForm::text),
                                                       U::newtype<TagForm>("Tag", &TagForm::text),
                                                   });
    return u;
}

// Copies the text, as the target is only borrowed; target_of is the way back.
TargetForm form_of(const RemoteTarget& t) {
    if (t.kind == RemoteTarget::Kind::WorkerId) return WorkerIdForm{t.text};
    return TagForm{t.text};
}

// Takes the form by value so that the text can be moved out. With two alternatives, whatever is
// not a WorkerIdForm must be a TagForm.
RemoteTarget target_of(TargetForm f) {
    if (auto* w = std::get_if<WorkerIdForm>(&f)) return RemoteTarget::worker_id(std::move(w->text));
    return RemoteTarget::tag(std::move(std::get<TagForm>(f).text));
}

// These names must equal the ones in target_union, because the JSON document is built from them
// without going through the union.
std::string_view target_variant_name(RemoteTarget::Kind k) { return k == RemoteTarget::Kind::WorkerId ? "WorkerId" : "Tag"; }

}  // namespace

// Skips the union and writes the bare name, so filter_kind_name must keep the spellings that
// kind_union reads.
void write_filter_kind_json(std::string& out, FilterKind kind) { wire::write_string(out, filter_kind_name(kind)); }

wire::Json filter_kind_to_json_document(FilterKind kind) { return wire::Json(filter_kind_name(kind)); }

WireResult<FilterKind> filter_kind_from_content(const Content& c) {
    // A failed read returns its error from here, so kind_of sees only a form that was read in
    // full.
    WIRE_TRY(auto form, kind_union().read(c));
    return kind_of(form);
}

WireResult<FilterKind> read_filter_kind_json(wire::JsonReader& r) {
    WIRE_TRY(auto form, kind_union().read_text(r));
    return kind_of(form);
}

void write_remote_target_json(std::string& out, const RemoteTarget& target) {
    target_union().write_json(out, form_of(target));
}

wire::Json remote_target_to_json_document(const RemoteTarget& target) {
    // One entry, with the variant name as key: a tag with the text gpu becomes {"Tag": "gpu"}.
    return wire::JsonObject{{std::string(target_variant_name(target.kind)), wire::Json(target.text)}};
}

void write_remote_target_msgpack(wire::MsgPackWriter& w, const RemoteTarget& target) {
    // The union writer gives the one-entry map in either layout.
    target_union().write_msgpack(w, form_of(target));
}

WireResult<RemoteTarget> remote_target_from_content(const Content& c) {
    WIRE_TRY(auto form, target_union().read(c));
    return target_of(std::move(form));
}

WireResult<RemoteTarget> read_remote_target_json(wire::JsonReader& r) {
    WIRE_TRY(auto form, target_union().read_text(r));
    return target_of(std::move(form));
}

}  // namespace vorn
