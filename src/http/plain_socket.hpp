// Private to the HTTP layer: the socket type of a plain connection.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace torvane::http::detail {

// Its executor is the loop's own io_context (8 bytes) rather than the
// type-erased one (56): every idle connection holds one.
using PlainSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace torvane::http::detail
