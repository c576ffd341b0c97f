// What the worker really holds for a message, counted by the test binary's
// own allocator (heap_count.hpp): the peak of decoding it, with what the
// worker then makes of it before its work runs. The truth an estimate of
// the message is held to, in the tests and in bench/pickled_estimate_bench.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::test {

// `bytes` as the worker reads a frame: a stream message in MessagePack
// (`msgpack`) or a control message in JSON text. The heap's growth at its
// peak above what it held with the frame's bytes; `error` is the reader's
// refusal (empty when the message was read).
std::uint64_t decoded_peak(const std::string& bytes, bool msgpack, std::string* error);

}  // namespace vorn::test
