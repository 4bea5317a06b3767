// The JSON form of a key tree: writer and parser.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client/format_internal.h"
#include "client/formats.h"
#include "client/json_value.h"

namespace velreg {

using namespace format_detail;

using Json = nlohmann::ordered_json;

Json NameToJson(const std::string& name) {
  // The library's dump() throws on a string that is not valid UTF-8, so such a name goes out as an
  // object holding its bytes in hex.
  if (IsValidUtf8(name)) return name;
  return Json{{"bytes_hex", ToHex(std::vector<uint8_t>(name.begin(), name.end()))}};
}

// A NUL inside a name would cut it short in the registry, where it would
// name another key or value.
std::string Whole(std::string name, const char* what) {
  if (name.find('\0') != std::string::npos) Fail(std::string(what) + " holds a NUL character");
  return name;
}

std::string NameFromJson(const Json& j, const char* what) {
  if (j.is_string()) return Whole(j.get<std::string>(), what);
  // Indexing a const Json with a missing member is undefined in the library, so contains() has to
  // come first.
  if (j.is_object() && j.size() == 1 && j.contains("bytes_hex") && j["bytes_hex"].is_string()) {
    auto b = FromHex(j["bytes_hex"].get<std::string>());
    // The hex form is checked for NUL as well, since a 00 byte in it would cut the name short just
    // the same.
    return Whole(std::string(b.begin(), b.end()), what);
  }
  Fail(std::string(what) + " must be a string or {\"bytes_hex\": ...}");
}

Json ValueToJson(const ValueEntry& e, const JsonValueOptions& o) {
  const Value& v = e.value;
  const TypeInfo& t = KnownType(v, e.name);
  // The width is checked before the switch, so the number accessors below meet only values of
  // their type's full width.
  CheckWidth(t, v, e.name);
  Json out;
  out["name"] = NameToJson(e.name);
  out["type"] = v.type();
  if (o.type_names) out["type_name"] = t.name;
  // A reader that keeps numbers as doubles is exact only up to 2^53: 9007199254740993 would come
  // back as 9007199254740992. Only the two integer cases look at this flag.
  const bool as_string = o.qword_strings && t.width == 8;
  switch (t.kind) {
    case K::kUnsigned:
      if (as_string) out["value"] = std::to_string(v.as_unsigned());
      else out["value"] = v.as_unsigned();
      break;
    case K::kSigned:
      if (as_string) out["value"] = std::to_string(v.as_signed());
      else out["value"] = v.as_signed();
      break;
    case K::kBool:
      // A stored 5 written as true would be imported as 1, so only 0 and 1 become JSON booleans.
      if (v.as_unsigned() <= 1) out["value"] = v.as_bool();
      else out["value"] = v.as_unsigned();
      break;
    case K::kText: {
      std::string s = v.as_text();
      if (IsValidUtf8(s)) out["value"] = s;
      else out["value"] = Json{{"bytes_hex", ToHex(v.data())}};
      break;
    }
    case K::kWideText: {
      auto s = Utf16ToUtf8(v.as_wide_text());
      if (s) out["value"] = *s;
      else out["value"] = Json{{"utf16le_hex", ToHex(v.data())}};
      break;
    }
    case K::kBytes:
      out["value"] = ToHex(v.data());
      break;
    // KnownType has already refused this kind.
    case K::kNone:
      break;
  }
  return out;
}

namespace {

// Number of key levels of a tree (1 for a key without subkeys).
size_t TreeDepth(const KeyTree& t) {
  // Each key is stacked with its level, the root at 1, so a root with one subkey gives 2.
  size_t deepest = 0;
  std::vector<std::pair<const KeyTree*, size_t>> stack{{&t, 1}};
  while (!stack.empty()) {
    auto [k, level] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, level);
    for (const KeyTree& c : k->keys) stack.emplace_back(&c, level + 1);
  }
  return deepest;
}

// Writes JSON in the layout of nlohmann's dump(2) (or dump() when compact),
// key by key with an explicit stack; values are small and go through the
// library.
class JsonWriter {
 public:
  JsonWriter(bool compact, const JsonValueOptions& o) : compact_(compact), options_(o) {}

  void Document(const KeyTree& root) {
    out_ += compact_ ? "{\"velreg\":1,\"root\":" : "{\n  \"velreg\": 1,\n  \"root\": ";
    // The root key is a member of the outer object, so its braces stand at indent 2.
    Tree(root, 2);
    out_ += compact_ ? "}\n" : "\n}\n";
  }

  // Moves the text out, so it is called once, after Document.
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    const KeyTree* key;
    size_t next;    // next subkey to write
    size_t indent;  // of the key's braces
  };

  void Newline(size_t indent) {
    // Compact output comes from the same sequence of calls as the indented one; only the breaks
    // and the blanks after colons are dropped.
    if (compact_) return;
    out_ += '\n';
    out_.append(indent, ' ');
  }

  void Member(const char* name) { out_ += compact_ ? std::string("\"") + name + "\":" : std::string("\"") + name + "\": "; }

  // Appends `j` as if it stood at `indent`.
  void Dump(const Json& j, size_t indent) {
    if (compact_) {
      out_ += j.dump();
      return;
    }
    // Raw line breaks occur only between members: texts escape theirs.
    const std::string s = j.dump(2);
    // The first line is not shifted, as the caller has already placed it. A value of the root key
    // is dumped at indent 6, so its members, indented by 2 in the library's output, end up at 8.
    for (char c : s) {
      out_ += c;
      if (c == '\n') out_.append(indent, ' ');
    }
  }

  // Writes a key up to its subkey list; true when it has subkeys to follow.
  bool Open(const KeyTree& k, size_t indent) {
    out_ += '{';
    Newline(indent + 2);
    Member("name");
    Dump(NameToJson(k.name), indent + 2);
    out_ += ',';
    Newline(indent + 2);
    Member("values");
    // Empty lists are written as [] without a line break, as the library's own dump(2) does.
    if (k.values.empty()) {
      out_ += "[]";
    } else {
      out_ += '[';
      for (size_t i = 0; i < k.values.size(); ++i) {
        if (i) out_ += ',';
        Newline(indent + 4);
        Dump(ValueToJson(k.values[i], options_), indent + 4);
      }
      Newline(indent + 2);
      out_ += ']';
    }
    out_ += ',';
    Newline(indent + 2);
    Member("keys");
    if (k.keys.empty()) {
      out_ += "[]";
      Newline(indent);
      out_ += '}';
      return false;
    }
    // The subkey list and the key's brace stay open here; Tree closes both once the last subkey is
    // written.
    out_ += '[';
    return true;
  }

  void Tree(const KeyTree& root, size_t indent) {
    std::vector<Frame> stack;
    if (Open(root, indent)) stack.push_back({&root, 0, indent});
    while (!stack.empty()) {
      Frame& f = stack.back();
      // All subkeys are written, so the bracket and brace that Open left pending are closed,
      // innermost key first.
      if (f.next == f.key->keys.size()) {
        Newline(f.indent + 2);
        out_ += ']';
        Newline(f.indent);
        out_ += '}';
        stack.pop_back();
        continue;
      }
      if (f.next) out_ += ',';
      const KeyTree& c = f.key->keys[f.next++];
      const size_t child_indent = f.indent + 4;
      Newline(child_indent);
      // The push may reallocate the stack and invalidate `f`, so nothing reads `f` after it; `c`
      // refers into the tree and stays valid. A key without subkeys was closed by Open and gets no
      // frame.
      if (Open(c, child_indent)) stack.push_back({&c, 0, child_indent});
    }
  }

  bool compact_;
  JsonValueOptions options_;
  std::string out_;
};

}  // namespace

Value ValueFromJson(const Json& j, const std::string& name) {
  // Negative and fractional codes fail here, as the parser stores neither as an unsigned number.
  if (!j.contains("type") || !(j["type"].is_number_unsigned() || j["type"].is_string()))
    Fail("value '" + name + "': \"type\" must be a type code or a type name");
  const TypeInfo* t = nullptr;
  std::string shown;
  if (j["type"].is_string()) {
    shown = j["type"].get<std::string>();
    t = TypeByName(shown);
  } else {
    const auto code = j["type"].get<uint64_t>();
    shown = std::to_string(code);
    // Without the range check the cast would wrap: 4294967306 would turn into 10 and pass for a
    // wstring.
    t = code <= 0xFFFFFFFFu ? TypeByCode(static_cast<uint32_t>(code)) : nullptr;
  }
  if (!t || t->kind == K::kNone) Fail("value '" + name + "': unknown type '" + shown + "'");
  if (!t->writable) Fail("value '" + name + "': " + WhyNotWritable(*t));
  if (!j.contains("value")) Fail("value '" + name + "' has no \"value\"");
  const Json& jv = j["value"];
  try {
    switch (t->kind) {
      case K::kBool:
        // Only true and false are handled here; a number or string for a bool falls through to the
        // integer rules, which lets an exported truth value of 5 be read back.
        if (jv.is_boolean()) return Value::Unsigned(t->code, jv.get<bool>() ? 1 : 0);
        [[fallthrough]];
      case K::kUnsigned:
      case K::kSigned:
        // Unsigned is tested first because is_number_integer() also holds for unsigned numbers,
        // and reading 18446744073709551615 as int64_t would give -1. A fraction such as 1.5
        // matches neither test and is refused.
        if (jv.is_number_unsigned()) return Value::Unsigned(t->code, jv.get<uint64_t>());
        if (jv.is_number_integer()) return Value::Integer(t->code, jv.get<int64_t>());
        // Integers as strings survive tools that read every number as a
        // double.
        if (jv.is_string()) return ParseValue(*t, jv.get<std::string>());
        // Fail does not return, so control cannot run on into the next case.
        Fail("value '" + name + "' of type " + t->name + " must be an integer");
      case K::kText:
        if (jv.is_string()) return Value::Text(jv.get<std::string>(), t->code);
        if (jv.is_object() && jv.size() == 1 && jv.contains("bytes_hex") && jv["bytes_hex"].is_string())
          return Value::Text(Value::Bytes(FromHex(jv["bytes_hex"].get<std::string>())).as_text(), t->code);
        Fail("value '" + name + "' of type " + t->name + " must be a string or {\"bytes_hex\": ...}");
      case K::kWideText:
        if (jv.is_string()) {
          auto units = Utf8ToUtf16(jv.get<std::string>());
          if (!units) Fail("value '" + name + "' is not valid UTF-8");
          return Value::WideText(*units, t->code);
        }
        if (jv.is_object() && jv.size() == 1 && jv.contains("utf16le_hex") && jv["utf16le_hex"].is_string()) {
          auto b = FromHex(jv["utf16le_hex"].get<std::string>());
          // An odd count would leave half a unit: 410042 is three bytes, one unit and a spare
          // byte.
          if (b.size() % 2) Fail("value '" + name + "': utf16le_hex must hold whole 16-bit units");
          // The temporary wstring value serves only to turn the bytes into 16-bit units; the
          // result carries the type asked for.
          return Value::WideText(Value(kTypeWstring, b).as_wide_text(), t->code);
        }
        Fail("value '" + name + "' of type " + t->name + " must be a string or {\"utf16le_hex\": ...}");
      case K::kBytes:
        if (jv.is_string()) return Value::Bytes(FromHex(jv.get<std::string>()), t->code);
        Fail("value '" + name + "' of type " + t->name + " must be a hex string");
      case K::kNone:
        break;
    }
  } catch (const std::invalid_argument& e) {
    // Adds the value's name to a conversion error. The FormatErrors thrown by Fail inside the try
    // block are runtime_errors and pass this handler unchanged.
    Fail("value '" + name + "': " + e.what());
  }
  Fail("value '" + name + "': unknown type");
}

namespace {

// Fills `k` from a key object, except its subkeys; returns the "keys" array
// (null when absent).
const Json* KeyFieldsFromJson(const Json& j, KeyTree& k) {
  if (!j.is_object()) Fail("a key must be an object");
  // The name is optional: a key without one keeps the empty name. It is read first so that the
  // errors below can show it.
  if (j.contains("name")) k.name = NameFromJson(j["name"], "a key's \"name\"");
  if (j.contains("values")) {
    if (!j["values"].is_array()) Fail("key '" + k.name + "': \"values\" must be an array");
    for (const Json& jv : j["values"]) {
      if (!jv.is_object() || !jv.contains("name")) Fail("key '" + k.name + "': a value needs a \"name\"");
      ValueEntry e;
      e.name = NameFromJson(jv["name"], "a value's \"name\"");
      e.value = ValueFromJson(jv, e.name);
      k.values.push_back(std::move(e));
    }
  }
  if (!j.contains("keys")) return nullptr;
  if (!j["keys"].is_array()) Fail("key '" + k.name + "': \"keys\" must be an array");
  // Points into the parsed document, which has to outlive the walk in KeyFromJson.
  return &j["keys"];
}

// Key by key with an explicit stack, in document order.
KeyTree KeyFromJson(const Json& j) {
  KeyTree root;
  std::vector<std::pair<const Json*, KeyTree*>> stack{{&j, &root}};
  while (!stack.empty()) {
    auto [jk, k] = stack.back();
    stack.pop_back();
    const Json* keys = KeyFieldsFromJson(*jk, *k);
    if (!keys || keys->empty()) continue;
    // Sized once, so the pointers pushed below stay valid.
    k->keys.resize(keys->size());
    // Pushed last to first, so that the first subkey is on top and is read next. With several
    // faulty keys, the error is then about the first one in document order.
    for (size_t i = keys->size(); i-- > 0;) stack.emplace_back(&(*keys)[i], &k->keys[i]);
  }
  return root;
}

}  // namespace

std::string ExportJson(const KeyTree& tree) { return ExportJson(tree, JsonValueOptions{}); }

std::string ExportJson(const KeyTree& tree, const JsonValueOptions& options) {
  // A tree of 64 levels is still indented; one of 65 goes out on a single line.
  JsonWriter w(TreeDepth(tree) > kIndentedJsonDepth, options);
  w.Document(tree);
  return w.Take();
}

KeyTree ImportJson(std::string_view text) {
  Json doc;
  try {
    // Decoding inside the try block lets its own FormatErrors through, since only the library's
    // exceptions are caught here.
    doc = Json::parse(DecodeTextFile(text));
  } catch (const Json::exception& e) {
    Fail(std::string("not valid JSON: ") + e.what());
  }
  // The tests short-circuit in this order, so the member is looked up only in an object that has
  // it. Any version other than 1 is refused.
  if (!doc.is_object() || !doc.contains("velreg") || doc["velreg"] != 1)
    Fail("not a velreg JSON export: {\"velreg\": 1, ...} expected");
  if (!doc.contains("root")) Fail("the export has no \"root\" key");
  try {
    // The tree is local to KeyFromJson until it is complete, so an exception discards it whole.
    // The handlers below turn library and conversion errors into FormatError, the one type callers
    // are promised.
    return KeyFromJson(doc["root"]);
  } catch (const Json::exception& e) {
    Fail(std::string("malformed export: ") + e.what());
  } catch (const std::invalid_argument& e) {
    Fail(std::string("malformed export: ") + e.what());
  }
}

}  // namespace velreg
