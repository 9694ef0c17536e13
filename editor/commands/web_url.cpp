/*
 * Turns address text into a normalized Url or an error message, much as browsers read web
 * addresses. parse wraps parse_or_throw, which cuts the input from left to right into scheme, user
 * info, host, port, path, query and fragment, normalizes the pieces and joins them into href. Bad
 * input is signalled by throwing Fail, which parse turns into text. A host takes one of three
 * routes: IPv6 in brackets, IPv4 when its last label is a number, or a domain, where non-ASCII
 * labels go through Punycode.
 */
#include "editor/commands/web_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "common/text.hpp"

namespace tavik::commands::web {

namespace {

constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdna = "invalid international domain name";

// Thrown inside the parser and caught in parse. It holds only a view, so the text must outlive the
// throw, as the constants above do.
struct Fail {
  std::string_view text;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The character must have passed is_hex; for others the result is no digit value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// ---- percent-encoding -------------------------------------------------------

enum class Set { Fragment, Query, Path, Userinfo };

// Tells whether a byte must be percent-encoded in the given part of a URL. '%' is in none of the
// sets, so escapes already in the input stay as they are and encoding twice gives the same text.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and non-ASCII
  switch (set) {
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Works on bytes, not characters, so é in UTF-8 becomes %C3%A9.
std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A '%' without two hex digits after it is kept as it is: "%41%4" gives "A%4".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ------------------------------------------------------------------

bool forbidden_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a prefix was there, so "0x" counts as zero. A lone "0" never gets here empty, because the
  // octal case needs two characters.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // stays too large, no overflow
  }
  return v;
}

// Gives at least one part even for empty input, so callers may use back() unchecked. "1.2." gives
// "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. Only the last label counts, after one trailing dot
// is dropped. "a.b.7" is therefore refused by ipv4 instead of passing as a domain, and so is "08",
// whose digits aren't octal.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::string ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Fail{kBadIpv4};
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) throw Fail{kBadIpv4};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Fail{kBadIpv4};
  const std::size_t n = numbers.size();
  // The last number fills the bytes that the others leave, so its limit grows as the parts get
  // fewer: 256 with four parts, 65536 with three, 2^32 with one.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) throw Fail{kBadIpv4};
  std::uint64_t addr = numbers.back();
  // "127.1" gives (127 << 24) + 1, which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < n; ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::string ipv6(std::string_view inner) {
  // Limits the text to address characters before inet_pton sees it, which also keeps out a NUL
  // that would cut the c_str() short.
  for (char c : inner)
    if (!is_hex(c) && c != ':' && c != '.') throw Fail{kBadIpv6};
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1) throw Fail{kBadIpv6};
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins. Since best_len starts at 1, a single
    // zero piece is not a run and is written as 0.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one ':', so one more completes the "::"; at
      // index 0 there is none before it and both are written. 1:0:0:0:0:0:0:1 becomes "1:" + ":" +
      // "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // The body runs at least once, so a zero piece still gets its digit.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::u32string& in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Derives the bias for the next number from the size of the last delta, which is scaled down
  // much harder the first time.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  // For "bücher" the ASCII letters give "bcher-"; ü is then written as delta 745, in the digits
  // "kva".
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  // Each round writes the occurrences of one code point, the smallest not yet handled. h counts
  // the code points written so far.
  while (h < in.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Tested before the multiplication, since a wrapped delta would encode a different label.
    if ((m - n) > (0xFFFFFFFFu - delta) / (h + 1)) throw Fail{kBadIdna};
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      // A smaller code point is already in the output and counts as one more position to step
      // over. Reaching zero here means that delta wrapped.
      if (c < n && ++delta == 0) throw Fail{kBadIdna};
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          // A digit below the threshold t ends the number, so consecutive deltas need no separator
          // between them.
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// A domain with non-ASCII characters in its ASCII form: lower-cased, the
// ideographic full stops taken as dots, each non-ASCII label "xn--" encoded.
std::string domain_to_ascii(std::string_view domain) {
  if (!text::is_valid_utf8(domain)) throw Fail{kBadIdna};
  std::string lowered = text::to_lower(domain);
  std::string out;
  std::u32string label;
  bool ascii = true;
  auto flush = [&] {
    if (ascii) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      out += "xn--" + punycode(label);
    }
    label.clear();
    ascii = true;
  };
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    auto cp = text::next_code_point(lowered, pos);
    if (!cp) throw Fail{kBadIdna};
    if (*cp == '.' || *cp == 0x3002 || *cp == 0xFF0E || *cp == 0xFF61) {
      flush();
      out += '.';
      continue;
    }
    if (*cp >= 0x80) ascii = false;
    label += *cp;
  }
  // No dot follows the last label, so the loop has not written it yet.
  flush();
  if (out.size() > 253 + 1) throw Fail{kBadIdna};
  return out;
}

std::string parse_host(std::string_view input) {
  if (input.empty()) throw Fail{kEmptyHost};
  if (input.front() == '[') {
    if (input.back() != ']') throw Fail{kBadIpv6};
    return ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before lower-casing and the checks, so those work on the real characters:
  // "%41.com" becomes "a.com".
  std::string decoded = percent_decode(input);
  std::string domain;
  bool ascii = true;
  for (unsigned char c : decoded) ascii = ascii && c < 0x80;
  if (ascii) {
    for (char c : decoded) domain += lower(c);
  } else {
    domain = domain_to_ascii(decoded);
  }
  if (domain.empty()) throw Fail{kEmptyHost};
  // Since the text is already decoded, "%2F" in a host is refused here as '/'.
  for (unsigned char c : domain)
    if (forbidden_domain(c)) throw Fail{kBadDomainChar};
  if (ends_in_number(domain)) return ipv4(domain);
  return domain;
}

// ---- paths ------------------------------------------------------------------

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots count too, in either case, so "%2E." climbs one level just like "..".
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return "/";
  // `path` starts with "/" or "\"; each separator opens a segment.
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
    if (double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the final slash: "/a/b/.." gives "/a/", and a closing "." does the
      // same below.
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Url parse_or_throw(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  std::size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) throw Fail{kRelative};
  while (colon < in.size() &&
         (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.'))
    ++colon;
  // "example.com/x" stops at the '/' and is refused as relative. "localhost:3000" passes, but with
  // "localhost" as its scheme, and returns below without a host.
  if (colon == in.size() || in[colon] != ':') throw Fail{kRelative};

  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(in[i]);
  std::string_view rest = std::string_view(in).substr(colon + 1);
  if (!is_special(url.scheme) || url.scheme == "file") {
    // Not a web address; kept whole for the caller's scheme check.
    url.href = url.scheme + ":" + std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::string userinfo;
  // The last '@' is the separator and earlier ones belong to the user info: "a@b@h" gives the user
  // "a%40b" and the host "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t c = info.find(':');
    std::string user = encode(info.substr(0, c), Set::Userinfo);
    std::string pass = c == std::string_view::npos ? std::string() : encode(info.substr(c + 1), Set::Userinfo);
    // Empty user info is dropped together with its '@', and an empty password together with its
    // ':'.
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    if (authority.empty()) throw Fail{kEmptyHost};
  }

  // The port starts at the first ":" outside brackets.
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  bool in_brackets = false;
  // Brackets are tracked because an IPv6 host has colons of its own: "[::1]:8080" splits into
  // "[::1]" and "8080".
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      has_port = true;
      break;
    }
  }
  if (host_text.empty()) throw Fail{kEmptyHost};
  url.host = parse_host(host_text);
  // A ':' with nothing after it is accepted and dropped.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) throw Fail{kBadPort};
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits can't overflow port.
      if (port > 65535) throw Fail{kBadPort};
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

  std::size_t q = rest.find_first_of("?#");
  std::string path = parse_path(rest.substr(0, q));
  rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  std::optional<std::string> query, fragment;
  if (!rest.empty() && rest.front() == '?') {
    std::size_t h = rest.find('#');
    query = encode(rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1), Set::Query);
    rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
  }
  if (!rest.empty() && rest.front() == '#') fragment = encode(rest.substr(1), Set::Fragment);

  url.href = url.scheme + "://" + userinfo + url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += path;
  if (query) url.href += "?" + *query;
  if (fragment) url.href += "#" + *fragment;
  return url;
}

}  // namespace

// Returns nothing and sets error when the input is refused; on success error is left empty. Only
// Fail is caught, so other exceptions such as std::bad_alloc reach the caller. A returned Url need
// not be a web address, so the caller has to check its scheme before using the host.
std::optional<Url> parse(std::string_view input, std::string& error) {
  try {
    error.clear();
    return parse_or_throw(input);
  } catch (const Fail& f) {
    error = std::string(f.text);
    return std::nullopt;
  }
}

}  // namespace tavik::commands::web
