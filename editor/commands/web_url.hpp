#pragma once
// Web addresses given by the front end: parsed the way browsers parse them
// (scheme and host lower-cased, hosts normalised: numeric IPv4 forms, IPv6,
// international names in their ASCII form; "." and ".." path segments
// resolved; default ports dropped), so that a check of scheme and host sees
// what a browser would open, and the serialised text is what is opened.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::commands::web {

struct Url {
  std::string scheme;  // lower-case, without ":"
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address or
  // "[…]" for IPv6. Empty for schemes other than http, https, ws, wss, ftp.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the default
  std::string href;                   // the whole address, serialised
};

// The parsed address, or nothing with `error` set to the parser's text
// ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name").
std::optional<Url> parse(std::string_view input, std::string& error);

}  // namespace tavik::commands::web
