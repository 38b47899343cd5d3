// Boost.Asio and Boost.Beast glue shared by the HTTP client and server. Included by their .cpp
// files only: Beast compiles slowly and stays out of the public headers.
#pragma once

// clang-format off
#include <utility>  // GCC 12: Asio's awaitable uses std::exchange without including <utility>
// clang-format on

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/go_format.h"
#include "net/http_headers.h"

namespace mivra::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The text with its first letter in lower case, as the program's messages are written; an
// abbreviation such as "IP address" stays as it is.
inline std::string lowerFirst(std::string text) {
  const bool abbreviation = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])) != 0;
  if (!text.empty() && !abbreviation) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An Asio or Beast error as message text: "connection refused", "end of stream".
inline std::string errorText(const boost::system::error_code& error) { return lowerFirst(error.message()); }

// Refuses header names that are not tokens and values that could end the field early.
inline core::Result<void> checkHeaderField(std::string_view name, std::string_view value) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  const bool name_ok = !name.empty() && std::ranges::all_of(name, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kTokenPunctuation.find(c) != std::string_view::npos;
  });
  if (!name_ok) return std::unexpected(core::Errorf("net/http: invalid header field name %q", name));
  const bool value_ok = std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  if (!value_ok) return std::unexpected(core::Errorf("net/http: invalid header field value for %q", name));
  return {};
}

// The fields of a parsed Beast message.
template <class Fields>
Headers toHeaders(const Fields& fields) {
  Headers headers;
  for (const auto& field : fields) headers.Add(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

// Copies `headers` into a Beast message after checking each field.
template <class Message>
core::Result<void> copyHeaders(const Headers& headers, Message& message) {
  for (const auto& [name, value] : headers.Fields()) {
    if (auto checked = checkHeaderField(name, value); !checked) return checked;
    message.insert(name, value);
  }
  return {};
}

}  // namespace mivra::net::detail
