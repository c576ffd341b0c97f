// What the store's bound tests share: a simulated file system of a megabyte,
// values of a given stored length, the refusal's text and a table clock
// moved by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "vorn/core/value_json.hpp"
#include "vorn/server/upload_table.hpp"

namespace vorn::server {
inline void PrintTo(const UploadTable::HoldCount& c, std::ostream* os) {
    *os << "{holders " << c.holders << ", waiting " << c.waiting << "}";
}
}  // namespace vorn::server

namespace vorn::server::test {

// A file system of a megabyte keeps 100,000 bytes free: 900,000 of room.
constexpr std::uint64_t kDisk = 1'000'000;

// A value whose stored text is exactly `bytes` long, told apart by `fill`.
inline Value value_of_length(std::uint64_t bytes, char fill) {
    const std::uint64_t overhead = value_to_json_text(Value::json(wire::Json(std::string()))).size();
    return Value::json(wire::Json(std::string(bytes - overhead, fill)));
}

inline std::string expected_refusal(std::uint64_t needs, std::uint64_t free, std::uint64_t disk = kDisk) {
    return "no room on the worker's disk: storing it needs " + std::to_string(needs) + " bytes, " +
           std::to_string(free) + " are free, and the worker's store leaves " + std::to_string(disk / 10) +
           " free (a tenth of its file system of " + std::to_string(disk) + " bytes)";
}

using HoldCount = UploadTable::HoldCount;

// The table's clock, moved by hand.
struct TestClock {
    std::shared_ptr<UploadTable::Clock::time_point> now =
        std::make_shared<UploadTable::Clock::time_point>(UploadTable::Clock::now());
    void set_on(UploadTable& table) const {
        table.set_clock([now = now] { return *now; });
    }
    void advance(std::chrono::seconds by) const { *now += by; }
};

}  // namespace vorn::server::test
