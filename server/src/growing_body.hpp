// A request body read into a string that grows as its bytes arrive. Beast's
// own string body reserves the whole announced length before the first byte:
// a head announcing 10^15 bytes ran the worker out of memory, and a thousand
// announcing 8 GB each took terabytes of address space for bodies that never
// came. Here at most kBodyReserveBytes are reserved up front; an upload's
// session makes room for its whole announced length itself, once the
// worker's memory budget has taken that length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

namespace vorn::server::detail {

inline constexpr std::size_t kBodyReserveBytes = std::size_t{1} << 20;

struct GrowingStringBody : boost::beast::http::string_body {
    class reader : public boost::beast::http::string_body::reader {
    public:
        template <bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>& h, value_type& body)
            : boost::beast::http::string_body::reader(h, body), body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserveBytes)));
        }

    private:
        value_type& body_;
    };
};

}  // namespace vorn::server::detail
