// A request body read into memory as its bytes arrive, or set aside on disk
// as they arrive when the session has decided so. Beast's own string body
// reserves the whole announced length before the first byte: a head
// announcing 10^15 bytes ran the worker out of memory, and a thousand
// announcing 8 GB each took terabytes of address space for bodies that never
// came. Here at most kBodyReserveBytes are reserved up front; an upload's
// session makes room for its whole announced length itself, once the
// worker's memory budget has taken that length, and otherwise sends the body
// to disk.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/errc.hpp>

#include "vorn/server/spill_file.hpp"

namespace vorn::server::detail {

inline constexpr std::size_t kBodyReserveBytes = std::size_t{1} << 20;

struct UploadBody {
    struct value_type {
        // The bytes, unless `spilled` holds them.
        std::string bytes;
        std::optional<SpillFile> spilled;
        // Why a write to disk failed; the body's read then fails.
        std::string disk_error;
        std::uint64_t size() const { return spilled ? spilled->size() : bytes.size(); }
    };

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        explicit reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            ec = {};
            if (!length || body_.spilled) return;
            if (*length > body_.bytes.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            body_.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyReserveBytes)));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                const std::string_view piece(static_cast<const char*>(b.data()), b.size());
                if (body_.spilled) {
                    if (auto written = body_.spilled->append(piece); !written) {
                        body_.disk_error = written.error().message();
                        ec = boost::system::errc::make_error_code(boost::system::errc::no_space_on_device);
                        return taken;
                    }
                } else {
                    body_.bytes.append(piece);
                }
                taken += piece.size();
            }
            return taken;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

}  // namespace vorn::server::detail
