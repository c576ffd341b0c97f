// One HTTP header as a name and a value, in the order a request lists them.
#pragma once

#include <string>

namespace vorn::store {

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

}  // namespace vorn::store
