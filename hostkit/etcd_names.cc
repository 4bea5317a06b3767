// Store names of etcd keys and the base64 of the gateway's bodies; built in
// every configuration, with or without libcurl.
#include "hostkit/etcd.h"

#include <stdint.h>

#include <charconv>

namespace hostkit::etcd {

namespace {

// Accepts plain decimal digits and nothing else: from_chars takes no leading space or '+', and no
// '-' for an unsigned type. *out is written only on success, so a caller's default survives a
// failure.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects trailing text such as "80x", which from_chars alone would read as 80. A
  // value past uint64 comes back through ec.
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

// Decodes %XX in either hex case and copies every other byte as it stands, so '+' stays a plus and
// is not turned into a space. On failure *out holds whatever was decoded before the bad escape.
bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" passes and gives
    // 'A' (4 * 16 + 1 = 65).
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Indexed by a 6-bit value, 0 to 63. The value lambda in Base64Decode is the inverse of this
// order, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Joins the members in their stored order, for example "a:2379,b:2380"; with no endpoints the
// result is empty.
std::string Address::Endpoint() const {
  std::string out;
  for (const HostPort& e : endpoints) {
    if (!out.empty()) out += ',';
    out += e.host + ":" + std::to_string(e.port);
  }
  return out;
}

bool IsName(const std::string& name) {
  return name.rfind(kNamePrefix, 0) == 0 || name.rfind(kTlsNamePrefix, 0) == 0;
}

namespace {

// A trailing "@DIGITS" of `text`, removed into *revision; false (and `text`
// unchanged) when there is none. "@0" and numbers past int64 are malformed.
enum class Suffix { kNone, kTaken, kBad };
Suffix TakeRevision(std::string* text, int64_t* revision) {
  const size_t at = text->rfind('@');
  // A lone '@' at the end, or one followed by a non-digit, is left as ordinary text, so a key may
  // contain '@'.
  if (at == std::string::npos || at + 1 == text->size()) return Suffix::kNone;
  for (size_t i = at + 1; i < text->size(); ++i)
    if ((*text)[i] < '0' || (*text)[i] > '9') return Suffix::kNone;
  uint64_t n = 0;
  if (!ParseNumber(text->substr(at + 1), uint64_t{INT64_MAX}, &n) || n == 0) return Suffix::kBad;
  *revision = static_cast<int64_t>(n);
  text->resize(at);
  return Suffix::kTaken;
}

}  // namespace

constexpr char kNoPasswordInName[] =
    "a password never goes in the name (anyone who sees the command line or a message would read it); use "
    "password_env=VAR or password_file=PATH";

// Works from the outside in: prefix, trailing revision, options, then authority and key.
// Everything is gathered in a local Address, so *out changes only on success and *error only on
// failure.
bool ParseName(const std::string& name, Address* out, std::string* error) {
  const char* form = " (etcd://HOST:PORT[,HOST:PORT...]/KEY or etcds://...)";
  // A name that tries to carry credentials is never repeated in a message.
  auto fail_quietly = [&](const std::string& why) {
    *error = "etcd store name: " + why + form;
    return false;
  };
  auto fail = [&](const std::string& why) {
    *error = "store name '" + name + "': " + why + form;
    return false;
  };
  if (!IsName(name)) return fail("not an etcd store name");
  Address a;
  a.tls = name.rfind(kTlsNamePrefix, 0) == 0;
  // sizeof counts the terminating NUL of the prefix, hence the - 1.
  std::string rest = name.substr(a.tls ? sizeof kTlsNamePrefix - 1 : sizeof kNamePrefix - 1);
  // "@REV" at the very end, after any options.
  Suffix at_end = TakeRevision(&rest, &a.revision);
  if (at_end == Suffix::kBad) return fail("bad revision after '@' (a positive number)");
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  // This test comes ahead of the missing-key and endpoint checks because their messages quote the
  // whole name.
  if (authority.find('@') != std::string::npos)
    return fail_quietly("a user or password does not go before the host; name the user with ?user=NAME and "
                        "give the password through password_env=VAR or password_file=PATH");
  if (slash == std::string::npos) return fail("no key");
  std::string path = rest.substr(slash + 1);
  // With no revision at the very end, one may still sit before the options, as in "k@5?user=u".
  // This runs before percent-decoding, so "a%405" keeps its '@' and names the key "a@5". If the
  // end already gave a revision, an earlier "@3" stays in the key.
  if (at_end == Suffix::kNone) {
    if (TakeRevision(&path, &a.revision) == Suffix::kBad) return fail("bad revision after '@' (a positive number)");
  }
  size_t from = 0;
  // The <= lets an empty last item through: for "h:1," from becomes 4, equal to the size, and the
  // empty endpoint is then refused for having no colon. Without a comma, from moves past the size
  // and ends the loop.
  while (from <= authority.size()) {
    const size_t comma = authority.find(',', from);
    const std::string endpoint = authority.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    from = comma == std::string::npos ? authority.size() + 1 : comma + 1;
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("no HOST:PORT");
    HostPort hp;
    hp.host = endpoint.substr(0, colon);
    // Brackets are refused, so a bracketed IPv6 literal is not accepted as a host.
    if (hp.host.find_first_of("[]/ ") != std::string::npos) return fail("unsupported host '" + hp.host + "'");
    uint64_t port = 0;
    if (!ParseNumber(endpoint.substr(colon + 1), 65535, &port) || port == 0) return fail("bad port");
    hp.port = static_cast<uint16_t>(port);
    if (a.endpoints.size() == kMaxEndpoints) {
      std::string why = "more than ";
      why += std::to_string(kMaxEndpoints);
      why += " members";
      return fail(why);
    }
    a.endpoints.push_back(std::move(hp));
  }
  // Decoding waits until the name has been split, so an escaped '?', '@' or '/' in the key is
  // never taken as a separator.
  if (!PercentDecode(path, &a.key)) return fail("bad %-escape in the key");
  if (a.key.empty()) return fail("empty key");
  bool password_named = false;
  // Takes one option per pass up to the next '&'. Only values are percent-decoded, not option
  // names. An option without '=' gets an empty value, which the known options refuse. When an
  // option other than the password sources is repeated, the last one wins.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string item = query.substr(0, amp);
    query = amp == std::string::npos ? std::string() : query.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string opt = item.substr(0, eq);
    std::string val;
    if (eq != std::string::npos && !PercentDecode(item.substr(eq + 1), &val)) {
      // Even a malformed value may be most of a real secret, so these two options get the message
      // that leaves the name out.
      if (opt == "password" || opt == "token") return fail_quietly(kNoPasswordInName);
      return fail("bad %-escape in option '" + opt + "'");
    }
    uint64_t n = 0;
    if (opt == "max_request_bytes") {
      if (!ParseNumber(val, uint64_t{1} << 40, &n) || n == 0) return fail("bad max_request_bytes");
      a.max_request_bytes = n;
    } else if (opt == "connect_timeout_ms") {
      if (!ParseNumber(val, 3600000, &n) || n == 0) return fail("bad connect_timeout_ms");
      a.connect_timeout_ms = static_cast<uint32_t>(n);
    } else if (opt == "timeout_ms") {
      if (!ParseNumber(val, 3600000, &n) || n == 0) return fail("bad timeout_ms");
      a.request_timeout_ms = static_cast<uint32_t>(n);
    } else if (opt == "ca_file" || opt == "cert_file" || opt == "key_file") {
      if (!a.tls) return fail("option '" + opt + "' needs an etcds:// name");
      if (val.empty()) return fail("empty " + opt);
      (opt == "ca_file" ? a.ca_file : opt == "cert_file" ? a.cert_file : a.key_file) = val;
    } else if (opt == "user") {
      if (val.empty()) return fail("empty user");
      a.user = val;
    } else if (opt == "password_env" || opt == "password_file") {
      if (val.empty()) return fail("empty " + opt);
      if (password_named) return fail("password_env and password_file name the password twice");
      password_named = true;
      if (opt == "password_env") a.password_env = val;
      else a.password_file = val;
    } else if (opt == "password" || opt == "token") {
      return fail_quietly(kNoPasswordInName);
    } else {
      return fail("unknown option '" + opt +
                  "' (max_request_bytes, connect_timeout_ms, timeout_ms, ca_file, cert_file, key_file, user, "
                  "password_env, password_file)");
    }
  }
  // The two empty() results differ exactly when one file is given without the other.
  if (a.cert_file.empty() != a.key_file.empty()) return fail("cert_file and key_file go together");
  // Checked after the loop so that user and the password source may come in either order. A user
  // without a password source is accepted here.
  if (password_named && a.user.empty()) return fail("a password source without user=NAME");
  *out = std::move(a);
  return true;
}

// Cuts a byte stream into top-level {...} objects by counting braces, without parsing the JSON.
// Depth, string and escape state live in members, so a message may be split between calls at any
// byte, even inside a string or right after a backslash.
MessageSplitter::Result MessageSplitter::Feed(const char* data, size_t n,
                                              const std::function<bool(const std::string&)>& on_message) {
  pending_.append(data, n);
  while (scanned_ < pending_.size()) {
    const char c = pending_[scanned_++];
    // Braces inside strings must not count, and an escaped quote must not end the string: in
    // {"a":"}\""} only the last brace closes the message.
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}') {
      if (--depth_ < 0) return Result::kMalformed;
      if (depth_ == 0) {
        // A whole message: hand it on, and go on with what follows it in
        // the same read, from its first byte.
        const std::string message = pending_.substr(0, scanned_);
        // The message is removed and the scan position reset before the callback runs, so after
        // kStopped pending_ starts at the first byte not yet handed on.
        pending_.erase(0, scanned_);
        scanned_ = 0;
        if (!on_message(message)) return Result::kStopped;
      }
    }
    // A message that has just closed reset scanned_ to 0, so this measures only the bytes of the
    // one still unfinished.
    if (scanned_ > max_) return Result::kTooLong;
  }
  return Result::kMore;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  // Each started group of 3 bytes gives 4 characters: size 4 reserves (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    // v has only 24 bits, so the top shift needs no mask.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters, with zero bits below it: 0x4D gives indexes 19 and 16, so
  // "TQ==".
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

// Strict form: the length must be a multiple of 4, with no whitespace and with '=' only at the
// very end. Empty text decodes to no bytes and succeeds. On failure *out may hold the groups
// already decoded.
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
    // Padding counts only in the last group; in an earlier one '=' reaches value(), which returns
    // -1.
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
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Three bytes less one per pad character: "TWE=" has pad 1 and yields 0x4D and 0x61.
    out->push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace hostkit::etcd
