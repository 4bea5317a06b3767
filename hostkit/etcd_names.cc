// Store names of etcd keys and the base64 of the gateway's bodies; built in
// every configuration, with or without libcurl.
#include "hostkit/etcd.h"

#include <charconv>

namespace hostkit::etcd {

namespace {

// Takes plain decimal digits and nothing else: from_chars accepts no sign or leading space for an
// unsigned type, the end check refuses "12x", and overflow is reported through ec.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must be present: "%2F" at the end of the text passes, "%2" does not.
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The index is the six-bit value, so the order here must agree with the ranges in Base64Decode.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Address::Endpoint() const { return host + ":" + std::to_string(port); }

bool IsName(const std::string& name) { return name.rfind(kNamePrefix, 0) == 0; }

// The name is taken apart before anything is decoded, and the result is built in a local Address
// that reaches *out after every check has passed.
bool ParseName(const std::string& name, Address* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "store name '" + name + "': " + why + " (etcd://HOST:PORT/KEY)";
    return false;
  };
  if (!IsName(name)) return fail("not an etcd store name");
  // sizeof counts the terminating NUL, so this skips the 7 characters of the prefix.
  std::string rest = name.substr(sizeof kNamePrefix - 1);
  std::string query;
  // The query is cut off first, so a slash in it cannot be taken for the start of the key.
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  // The first slash ends the endpoint and later ones belong to the key: "h:1/a/b" gives the key
  // "a/b".
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return fail("no key");
  const std::string endpoint = rest.substr(0, slash);
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("no HOST:PORT");
  Address a;
  a.host = endpoint.substr(0, colon);
  // The host is pasted into the request URL, where an '@' would turn the text before it into
  // credentials and change the host reached. Bracketed IPv6 addresses are refused here too.
  if (a.host.find_first_of("@[]/ ") != std::string::npos) return fail("unsupported host '" + a.host + "'");
  uint64_t port = 0;
  if (!ParseNumber(endpoint.substr(colon + 1), 65535, &port) || port == 0) return fail("bad port");
  a.port = static_cast<uint16_t>(port);
  // Decoding after the split keeps an escaped %3F or %2F part of the key.
  if (!PercentDecode(rest.substr(slash + 1), &a.key)) return fail("bad %-escape in the key");
  if (a.key.empty()) return fail("empty key");
  // A repeated option overrides the earlier one. A trailing '&' is accepted, but an empty item
  // before another option fails as an unknown option.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string item = query.substr(0, amp);
    query = amp == std::string::npos ? std::string() : query.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string opt = item.substr(0, eq);
    const std::string val = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    uint64_t n = 0;
    if (opt == "max_request_bytes") {
      if (!ParseNumber(val, uint64_t{1} << 40, &n) || n == 0) return fail("bad max_request_bytes");
      a.max_request_bytes = n;
    } else if (opt == "connect_timeout_ms") {
      // At most one hour, which fits uint32_t. Zero is refused because libcurl does not take it as
      // "no waiting": it means the built-in default here, and no limit for the whole request.
      if (!ParseNumber(val, 3600000, &n) || n == 0) return fail("bad connect_timeout_ms");
      a.connect_timeout_ms = static_cast<uint32_t>(n);
    } else if (opt == "timeout_ms") {
      if (!ParseNumber(val, 3600000, &n) || n == 0) return fail("bad timeout_ms");
      a.request_timeout_ms = static_cast<uint32_t>(n);
    } else {
      return fail("unknown option '" + opt +
                  "' (max_request_bytes, connect_timeout_ms, timeout_ms)");
    }
  }
  *out = std::move(a);
  return true;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    // v has 24 bits, so the top group needs no mask.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over: 0x61 gives the indexes 24 and 16, hence "YQ==".
  if (size - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Empty text decodes to no bytes. On failure *out may already hold the groups before the bad one.
bool Base64Decode(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is recognised in the last group alone; an '=' anywhere earlier fails in value().
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" style
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<size_t>(j)];
      int d = 0;
      if (j >= 4 - pad) {
        if (c != '=') return false;
      } else if ((d = value(c)) < 0) {
        return false;
      }
      // Padding adds zero bits, so v is always 24 bits wide. "YQ==" gives 0x610000, and with pad 2
      // just the byte 0x61 is stored.
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out->push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace hostkit::etcd
