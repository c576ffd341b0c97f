/*
 * Lays out a worker's hardware description for the wire and turns it into JSON documents. Each
 * record is built on first call and then shared by reference. The document methods write the
 * record's text and parse it back, so both forms follow one field list.
 */
#include "vorn/protocol/capabilities.hpp"

#include "vorn/protocol/wire_support.hpp"

namespace vorn {

const wire::Record<GpuInfo>& gpu_info_record() {
    static const wire::Record<GpuInfo> r("GpuInfo", {
        wire::field("name", &GpuInfo::name),
        wire::field("memory_bytes", &GpuInfo::memory_bytes),
    });
    return r;
}

const wire::Record<Capabilities>& capabilities_record() {
    using C = Capabilities;
    static const wire::Record<C> r("Capabilities", {
        wire::field<wire::UsizeCodec>("cpu_cores", &C::cpu_cores),
        wire::field("ram_bytes", &C::ram_bytes),
        wire::field("gpus", &C::gpus),
        wire::field("python_envs", &C::python_envs),
        wire::field("tags", &C::tags),
    });
    return r;
}

wire::Json GpuInfo::to_json_document() const {
    // Keys come back in byte order: memory_bytes precedes name, although the record declares name
    // first.
    return protocol::document_from_text(gpu_info_record().to_json(*this));
}

wire::Json Capabilities::to_json_document() const {
    return protocol::document_from_text(capabilities_record().to_json(*this));
}

}  // namespace vorn
