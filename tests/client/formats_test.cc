#include <gtest/gtest.h>

#include <functional>

#include "client/formats.h"
#include "client/value.h"

#include <nlohmann/json.hpp>

namespace velreg {
namespace {

// One value of every writable type (in the type each reads back as), plus
// texts that only the lossless object forms can carry.
KeyTree EveryTypeTree() {
  KeyTree root{"root key", {}, {}};
  for (const TypeInfo& t : AllTypes()) {
    if (!t.writable || t.reads_as != t.code) continue;
    Value v;
    switch (t.kind) {
      // The 8-byte extremes need exact 64-bit handling: 18446744073709551615 passed through a
      // double would come back as 18446744073709551616. The narrower 200 still fits one byte but
      // is above 127, so it would turn negative if read as a signed byte.
      case ValueKind::kUnsigned: v = Value::Unsigned(t.code, t.width == 8 ? 0xFFFFFFFFFFFFFFFFull : 200); break;
      case ValueKind::kSigned: v = Value::Integer(t.code, t.width == 8 ? INT64_MIN : -100); break;
      case ValueKind::kBool: v = Value::Unsigned(t.code, 1); break;
      // The quotes, backslash, newline and tab have a meaning of their own in both text forms, so
      // they survive only if export escapes them and import undoes it.
      case ValueKind::kText: v = Value::Text("caf\xC3\xA9 \"quoted\" back\\slash\nline\ttab", t.code); break;
      // U+1F600 lies outside the 16-bit range and takes two UTF-16 units, a proper surrogate pair,
      // in contrast to the lone half added below.
      case ValueKind::kWideText: v = Value::WideText(u"wide \u00e9\U0001F600", t.code); break;
      case ValueKind::kBytes: v = Value::Bytes(std::vector<uint8_t>(100, 0xAB), t.code); break;
      case ValueKind::kNone: continue;
    }
    root.values.push_back({t.name, v});
  }
  root.values.push_back({"", Value::Text("default")});
  // The bytes e9 74 e9 are not UTF-8, because e9 announces two continuation bytes and 74 is not
  // one. JSON strings cannot hold them, hence the hex form that the next test looks for.
  root.values.push_back({"latin1", Value::Text("\xE9t\xE9")});
  // A high surrogate without its partner has no UTF-8 form. Stored low byte first, d800 and 'x'
  // (0078) give the hex text 00d87800.
  root.values.push_back({"lone", Value::WideText(std::u16string(1, u'\xD800') + u"x")});
  // Export must not reduce this to true, or the 7 would come back as 1 and the trees would differ.
  root.values.push_back({"odd bool", Value::Unsigned(kTypeBool, 7)});
  KeyTree child{"child", {{"n", Value::Unsigned(kTypeDword, 1)}}, {KeyTree{"grand child", {}, {}}}};
  root.keys.push_back(child);
  // A key with neither values nor subkeys leaves nothing but its own name in the output, and must
  // still be there after import.
  root.keys.push_back(KeyTree{"empty", {}, {}});
  return root;
}

TEST(Formats, EveryTypeSurvivesJsonAndRegRoundTrips) {
  const KeyTree tree = EveryTypeTree();
  EXPECT_EQ(ImportJson(ExportJson(tree)), tree);
  EXPECT_EQ(ImportReg(ExportReg(tree, "root key")), tree);
  // DetectFormat is given the text alone, without a file name, so the content has to identify the
  // format.
  EXPECT_EQ(DetectFormat(ExportJson(tree)), TextFormat::kJson);
  EXPECT_EQ(DetectFormat(ExportReg(tree, "root key")), TextFormat::kReg);
}

TEST(Formats, JsonShowsTypesAsCodesAndLossyTextsAsNamedObjects) {
  const std::string json = ExportJson(EveryTypeTree());
  EXPECT_NE(json.find("\"velreg\": 1"), std::string::npos);
  EXPECT_NE(json.find("\"type\": 48"), std::string::npos);
  EXPECT_NE(json.find("\"value\": \"abababab"), std::string::npos);         // lowercase hex
  EXPECT_NE(json.find("\"bytes_hex\": \"e974e9\""), std::string::npos);     // not UTF-8
  EXPECT_NE(json.find("\"utf16le_hex\": \"00d87800\""), std::string::npos); // lone surrogate
  EXPECT_NE(json.find("\"value\": 18446744073709551615"), std::string::npos);
  EXPECT_NE(json.find("\"value\": -9223372036854775808"), std::string::npos);
  EXPECT_NE(json.find("\"value\": true"), std::string::npos);
  EXPECT_NE(json.find("\"value\": 7"), std::string::npos);  // a truth value other than 0/1
}

TEST(Formats, RegUsesCommonSpellingsAndExplicitCodesForTheRest) {
  KeyTree t{"k", {{"d", Value::Unsigned(kTypeDword, 42)},
                  {"q", Value::Unsigned(kTypeQword, 42)},
                  {"s", Value::Text("x")},
                  {"b", Value::Bytes({1, 255})},
                  {"sh", Value::Integer(kTypeShort, -5)},
                  {"w", Value::WideText(u"w")}},
            {}};
  const std::string reg = ExportReg(t, "root key\\k");
  // The path in brackets is the second argument of ExportReg. 42 is 2a in hex: the dword is
  // written as one number of eight digits, the qword as eight bytes with the lowest first. Types
  // without a common spelling carry their decimal code, as in type(17):-5.
  EXPECT_EQ(reg,
            "velreg registry export 1\n\n[root key\\k]\n"
            "\"d\"=dword:0000002a\n\"q\"=hex(b):2a,00,00,00,00,00,00,00\n\"s\"=\"x\"\n\"b\"=hex:01,ff\n"
            "\"sh\"=type(17):-5\n\"w\"=type(10):\"w\"\n");
}

TEST(Formats, RegImportReadsUtf16WithBomAndCrLfLikeUtf8) {
  const std::string utf8 = ExportReg(EveryTypeTree(), "root key");
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto units = Utf8ToUtf16(crlf);
  // The conversion can fail, and the loop below dereferences its result, so the test has to stop
  // here if it does.
  ASSERT_TRUE(units);
  // ff fe is the byte order mark of little-endian UTF-16, so the loop must append the low byte of
  // each unit first: U+00E9 becomes e9 00.
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : *units) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  EXPECT_EQ(ImportReg(utf16), EveryTypeTree());
  EXPECT_EQ(ImportReg("\xEF\xBB\xBF" + crlf), EveryTypeTree());
  EXPECT_EQ(DetectFormat(utf16), TextFormat::kReg);
}

TEST(Formats, RegKeyLinesNameKeysFromTheRootAndCreateMissingLevels) {
  // The first key line is no base for later ones: "Count" belongs to Acme,
  // and both path spellings the tool shows name the same keys.
  const KeyTree t = ImportReg(
      "velreg registry export 1\r\n; comment\r\n[root key\\Software\\Acme]\r\n\"Count\"=dword:0000002a\r\n"
      "[\\root key\\Software\\Acme\\a\\b]\r\n\"x\"=dword:00000001\r\n"
      "[root key/Software/Acme/a]\r\n\"y\"=hex:01,02,\\\r\n   03\r\n[root key]\r\n\"top\"=dword:00000002\r\n");
  auto d = [](uint64_t n, const char* name) { return ValueEntry{name, Value::Unsigned(kTypeDword, n)}; };
  // Key "a" first comes into being as a missing level of the a\b line and gets "y" only from its
  // own line later. The backslash at the end of the hex line joins the next line to it, which
  // makes the bytes 1, 2, 3.
  const KeyTree acme{"Acme",
                     {d(42, "Count")},
                     {KeyTree{"a", {{"y", Value::Bytes({1, 2, 3})}}, {KeyTree{"b", {d(1, "x")}, {}}}}}};
  EXPECT_EQ(t, (KeyTree{"root key", {d(2, "top")}, {KeyTree{"Software", {}, {acme}}}}));
  // Below another import point the same lines must lie inside it.
  const std::string text = "velreg registry export 1\n[root key\\Software]\n[root key\\Software\\Acme]\n";
  // The second argument names the key that the result stands for, so the tree starts at Software
  // and not at the root key.
  EXPECT_EQ(ImportReg(text, "root key\\Software"), (KeyTree{"Software", {}, {KeyTree{"Acme", {}, {}}}}));
}

TEST(Formats, JsonLayoutIsTheIndentedLibraryDumpAndCompactWhenDeep) {
  // The writer builds the text key by key; it must match what the JSON
  // library itself prints, so exports stay byte-for-byte stable.
  const std::string json = ExportJson(EveryTypeTree());
  // Parsing into ordered_json keeps members in the order of the text. The plain json type sorts
  // them by name, and its dump could differ from a correct export.
  EXPECT_EQ(json, nlohmann::ordered_json::parse(json).dump(2) + "\n");

  KeyTree deep{"root key", {}, {}};
  KeyTree* p = &deep;
  for (size_t i = 0; i < kIndentedJsonDepth; ++i) {
    p->keys.push_back(KeyTree{"k", {{"v", Value::Unsigned(kTypeByte, 1)}}, {}});
    // The pointer stays valid because a keys vector gets its one element before p moves into it
    // and is not added to afterwards.
    p = &p->keys[0];
  }
  const std::string compact = ExportJson(deep);
  EXPECT_EQ(compact, nlohmann::ordered_json::parse(compact).dump() + "\n");
  EXPECT_EQ(ImportJson(compact), deep);
  // This leaves the root with a single level below it. The indented layout returns, so the choice
  // depends on the depth of the tree being exported.
  deep.keys[0].keys.clear();
  const std::string shallow = ExportJson(deep);
  EXPECT_EQ(shallow, nlohmann::ordered_json::parse(shallow).dump(2) + "\n");
}

TEST(Formats, RegKeyLinesInAnyOrderLandInTheirOwnKeys) {
  // Key lines that go back up, skip levels, repeat or share a name prefix
  // with a sibling ("ab" beside "a") must not be attached to the previous
  // line's key.
  const KeyTree t = ImportReg(
      "velreg registry export 1\n[r]\n[r\\a\\b]\n\"1\"=dword:00000001\n[r\\ab]\n\"2\"=dword:00000002\n"
      "[r\\a]\n\"3\"=dword:00000003\n[r\\a\\b\\c]\n[r\\a\\b]\n\"4\"=dword:00000004\n[r]\n\"5\"=dword:00000005\n",
      "r");
  auto d = [](uint64_t n, const char* name) { return ValueEntry{name, Value::Unsigned(kTypeDword, n)}; };
  // Two separate [r\a\b] sections both add to "b", which ends up with "1" and "4". "ab" stays a
  // sibling of "a" although its name starts the same way.
  const KeyTree expected{
      "r",
      {d(5, "5")},
      {KeyTree{"a", {d(3, "3")}, {KeyTree{"b", {d(1, "1"), d(4, "4")}, {KeyTree{"c", {}, {}}}}}},
       KeyTree{"ab", {d(2, "2")}, {}}}};
  EXPECT_EQ(t, expected);
}

TEST(Formats, MalformedRegInputIsRefusedWithItsLine) {
  const std::string h = "velreg registry export 1\n";
  struct Case {
    std::string text, message;
  } cases[] = {
      {"some other export 4\n[a]\n", "line 1"},
      {h + "\"x\"=dword:00000001\n", "before the first key"},
      // Key lines outside the root key, however the file begins.
      {h + "[root key]\n[other]\n", "line 3: key [other] lies outside"},
      {h + "[HKEY_CURRENT_USER\\Software\\Acme]\n\"Count\"=dword:0000002a\n", "line 2: key [HKEY_CURRENT_USER"},
      {h + "[Whatever]\n", "lies outside"},
      {h + "[root keys\\a]\n", "lies outside"},
      {h + "[root key\\\\a]\n", "empty name"},
      {h + "[root key]\n\"x\"=dword:1\n", "8 hex digits"},
      {h + "[root key]\n\"x\"=dword:zzzzzzzz\n", "not a hex number"},
      {h + "[root key]\n\"x\"=type(16):1\n", "unknown type code"},
      {h + "[root key]\n\"x\"=type(2):300\n", "does not fit"},
      {h + "[root key]\n\"x\"=\"open\n", "no closing quote"},
      {h + "[root key]\n\"x\"=\"bad \\q\"\n", "unknown escape"},
      {h + "[root key]\n\"x\"=hex(2):00\n", "unsupported"},
      {h + "[root key]\n\"x\"=hex(b):01\n", "needs 8 bytes"},
      {h + "[root key]\nx=1\n", "line 3"},
      {h + "[>0\\a]\n", "line 2: a relative key line"},
      {h + "[root key\\a]\n[>2\\b]\n", "line 3: key line [>2\\b] starts 2 levels down"},
      {h + "[root key\\\"a\\\\b\"]\n", "line 2: key [root key\\\"a\\\\b\"] has a name holding a separator"},
      {h + "[root key\\\"a\"b]\n", "line 2: key [root key\\\"a\"b]: a separator must follow"},
      {h + "[root key\\\"a\\x00\"]\n", "line 2: the key name holds a NUL"},
      {h + "[root key]\n\"" + std::string(70000, 'n') + "\"=dword:00000001\n", "line 3: a value name of 70000 bytes"},
      {h + "[root key]\n\"t\"=\"" + std::string(70000, 't') + "\"\n", "line 3: a text of 70000 bytes"},
      {h, "no key line"},
      {"", "empty file"},
  };
  for (const Case& c : cases) {
    try {
      ImportReg(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << " for " << c.text;
    }
  }
}

// Both bracketed forms read lines through one reader: a backslash at the
// end continues a hex list, never a quoted text, and refusals name the
// first line of a continued one.
TEST(Formats, ContinuedLinesJoinHexListsAndNeverQuotedTexts) {
  const std::string reg = "velreg registry export 1\n[root key]\n";
  const std::string win = "REGEDIT4\n[HKCU\\k]\n";
  RegeditOptions strip;
  strip.strip_hive = true;
  const KeyTree joined = ImportReg(reg + "\"b\"=hex:01,\\\n  02,\\\r\n\t03\n");
  EXPECT_EQ(joined.values.at(0).value, Value::Bytes({1, 2, 3}));
  const RegeditImport w = ImportRegedit(win + "\"b\"=hex:01,\\\n  02\n; comment \\\n\"c\"=dword:1\n", strip);
  ASSERT_EQ(w.edits.size(), 3u);
  EXPECT_EQ(w.edits[1].value, Value::Bytes({1, 2}));
  EXPECT_EQ(w.edits[2].name, "c");

  // A backslash ending a line inside quotes would pull the next line into
  // the text: refused, naming the line.
  for (const std::string& body : {std::string("\"t\"=\"C:\\\\dir\\\n\"x\"=\"y\"\n"),
                                  std::string("\"t\\\n\"=\"v\"\n")}) {
    for (int form = 0; form < 2; ++form) {
      try {
        if (form == 0) ImportReg(reg + body);
        else ImportRegedit(win + body, strip);
        ADD_FAILURE() << "accepted: " << body;
      } catch (const FormatError& e) {
        EXPECT_NE(std::string(e.what()).find("line 3: a backslash ends the line inside a quoted text"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // A value line continued over several lines is reported at its first.
  try {
    ImportReg(reg + "\"b\"=hex:01,\\\n  zz\n");
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

// A '/' in a Windows key name would separate velreg keys: it is kept as
// %2F, and a '%' that would read as that escape as %25, both ways.
TEST(Formats, RegeditKeyNamesKeepSlashesAndPercentSigns) {
  struct Case {
    const char* windows;
    const char* velreg;
  } cases[] = {
      {"text/html", "text%2Fhtml"}, {"a//b", "a%2F%2Fb"},  {"100%", "100%"},
      {"%2F", "%252F"},             {"%2f", "%252f"},      {"%25", "%2525"},
      {"%20x", "%20x"},             {"%", "%"},
  };
  RegeditOptions o;
  o.strip_hive = true;
  for (const Case& c : cases) {
    const std::string file = std::string("REGEDIT4\n[HKCR\\") + c.windows + "]\n";
    const RegeditImport r = ImportRegedit(file, o);
    ASSERT_EQ(r.edits.size(), 1u) << c.windows;
    EXPECT_EQ(r.edits[0].key, c.velreg) << c.windows;
    KeyTree t{"root key", {}, {KeyTree{c.velreg, {}, {}}}};
    const std::string back = ExportRegedit(t, "HKEY_CLASSES_ROOT");
    std::string text;
    for (size_t i = 2; i + 1 < back.size(); i += 2) text.push_back(back[i]);
    EXPECT_NE(text.find(std::string("[HKEY_CLASSES_ROOT\\") + c.windows + "]"), std::string::npos) << text;
  }
}

// A velreg name that no Windows name imports as (made through JSON or the
// command line) has no registry editor form: written as its decoded text,
// it would read back as another key, or two keys as one.
TEST(Formats, RegeditExportRefusesKeyNamesThatWouldReadBackAsOthers) {
  for (const char* name : {"x%25", "r%2f", "%25y"}) {
    const KeyTree t{"root key", {}, {KeyTree{"x%", {}, {}}, KeyTree{name, {}, {}}}};
    try {
      ExportRegedit(t, "HKEY_CLASSES_ROOT");
      ADD_FAILURE() << name;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + name + "'"), std::string::npos) << e.what();
    }
  }
}

// Names are data: whatever a key or value is called, an export reads back
// as the same tree and no name passes for a line of its own. The registry
// editor form has no way to write a line break in a name and refuses it,
// naming the key or value.
TEST(Formats, NamesWithLineBreaksAndQuotesReadBackAsThemselves) {
  const std::string forged = "k]\n\"evil\"=dword:00000009\n[HKEY_LOCAL_MACHINE";
  KeyTree t{"root key", {{"v\n\"x\"=dword:1", Value::Unsigned(kTypeDword, 1)}}, {}};
  t.keys.push_back(KeyTree{forged, {{"in", Value::Text("a\r\nb")}}, {KeyTree{"\"quoted\"", {}, {}}}});
  t.keys.push_back(KeyTree{"\xFF\xFEnot utf-8\t", {}, {KeyTree{"; not a comment", {}, {}}}});
  t.keys.push_back(KeyTree{">1", {}, {KeyTree{"  blanks  ", {}, {}}}});
  const std::string reg = ExportReg(t, "root key");
  EXPECT_EQ(ImportReg(reg), t) << reg;
  EXPECT_EQ(reg.find("\n\"evil\""), std::string::npos) << reg;
  EXPECT_EQ(reg.find("\n[HKEY"), std::string::npos) << reg;
  EXPECT_EQ(ImportJson(ExportJson(t)), t);
  // A subkey's export names its own path in the same quoted form.
  KeyTree sub = t.keys[0];
  EXPECT_EQ(ImportReg(ExportReg(sub, "root key\\" + forged)).keys[0], sub);

  try {
    ExportRegedit(t, "HKEY_CURRENT_USER\\Software\\velreg");
    ADD_FAILURE() << "a value name with a line break was written";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("value 'v\\n\"x\"=dword:1' has a line break"), std::string::npos) << e.what();
  }
  t.values.clear();
  try {
    ExportRegedit(t, "HKEY_CURRENT_USER\\Software\\velreg");
    ADD_FAILURE() << "a key name with a line break was written";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("key 'HKEY_CURRENT_USER\\Software\\velreg\\k]\\n\"evil\""),
              std::string::npos)
        << e.what();
  }
}

// Exports grow with their content: the reg form names deep keys relative to
// the line before, the registry editor form caps its key paths, JSON nests.
TEST(Formats, DeepChainsExportInSpaceLinearInTheirDepth) {
  constexpr size_t kDepth = 20000;
  KeyTree t{"root key", {}, {}};
  KeyTree* p = &t;
  for (size_t i = 0; i < kDepth; ++i) {
    p->keys.push_back(KeyTree{"k", {}, {}});
    p = &p->keys.back();
  }
  p->values.push_back({"bottom", Value::Unsigned(kTypeDword, 7)});
  p->keys.push_back(KeyTree{"a\nb", {}, {}});
  p->keys.push_back(KeyTree{"c", {}, {}});
  const std::string reg = ExportReg(t, "root key");
  EXPECT_LT(reg.size(), kDepth * 16 + kRegMaxFullPath * kRegMaxFullPath / 2) << "reg text grows faster than the tree";
  EXPECT_EQ(ImportReg(reg), t);
  EXPECT_NE(reg.find("\n[>20000\\\"a\\nb\"]\n\n[>20000\\c]\n"), std::string::npos);
  EXPECT_LT(ExportJson(t).size(), kDepth * 48);
  try {
    ExportRegedit(t, "HKEY_CURRENT_USER\\Software\\velreg");
    ADD_FAILURE() << "a key path above the cap was written";
  } catch (const FormatLimitError& e) {
    EXPECT_NE(std::string(e.what()).find("key paths of at most 4096 bytes"), std::string::npos) << e.what();
  }
  // A shallow tree keeps full key lines.
  EXPECT_EQ(ExportReg(KeyTree{"root key", {}, {KeyTree{"a", {}, {KeyTree{"b", {}, {}}}}}}, "root key"),
            "velreg registry export 1\n\n[root key]\n\n[root key\\a]\n\n[root key\\a\\b]\n");
}

// A registry editor file's faults are named by their line, limits among
// them (exit 8 in the tool), as are texts that do not decode.
TEST(Formats, RegeditRefusalsNameTheirLine) {
  std::string units = "\xFF\xFE";
  for (char c : std::string("Windows Registry Editor Version 5.00\r\n[HKCU\\a]\r\n\"x\"=\"")) units += {c, '\0'};
  units += std::string("\x00\xD8", 2);  // a high surrogate alone
  for (char c : std::string("\"\r\n")) units += {c, '\0'};
  struct Case {
    std::string text, message;
    bool limit;
  } cases[] = {
      {units, "line 3: the UTF-16LE file holds an unpaired surrogate", false},
      {"REGEDIT4\n[HKCU\\a]\n\"n" + std::string(1, '\0') + "x\"=dword:1\n", "line 3: the value name holds a NUL", false},
      {"REGEDIT4\n[HKCU\\a" + std::string(1, '\0') + "b]\n", "line 2: the key name holds a NUL", false},
      {"REGEDIT4\n\n[HKCU\\" + std::string(70000, 'k') + "]\n", "line 3: a key name of 70000 bytes", true},
      {"REGEDIT4\n[HKCU\\a]\n\"b\"=hex:" + [] {
         std::string h = "00";
         for (int i = 0; i < 70000; ++i) h += ",00";
         return h;
       }() + "\n", "line 3: a byte block of 70001 bytes", true},
      {"REGEDIT4\n[-HKCU]\n", "line 2: [-HKCU] deletes a whole hive", false},
  };
  RegeditOptions o;
  o.strip_hive = true;
  for (const Case& c : cases) {
    try {
      ImportRegedit(c.text, o);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(dynamic_cast<const FormatLimitError*>(&e) != nullptr, c.limit) << e.what();
    }
  }
  o.allow_hive_delete = true;
  EXPECT_EQ(ImportRegedit("REGEDIT4\n[-HKCU]\n", o).edits.size(), 1u);
}

TEST(Formats, MalformedJsonIsRefused) {
  // From the fourth entry on, the version and the root are in order, so the refusal has to come
  // from inside the tree: 256 is too large for type 2, "abc" has an odd number of hex digits, and
  // the type 4 entry lacks its value.
  const char* cases[] = {
      "{",                                                          // not JSON
      "{\"velreg\": 2, \"root\": {}}",                              // unknown version
      "{\"velreg\": 1}",                                            // no root
      "{\"velreg\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"type\": 16, \"value\": 1}]}}",
      "{\"velreg\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"type\": 2, \"value\": 256}]}}",
      "{\"velreg\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"type\": 9, \"value\": 5}]}}",
      "{\"velreg\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"type\": 48, \"value\": \"abc\"}]}}",
      "{\"velreg\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"type\": 4}]}}",
      "{\"velreg\": 1, \"root\": {\"keys\": [5]}}",
  };
  for (const char* c : cases) EXPECT_THROW(ImportJson(c), FormatError) << c;
}

TEST(Formats, ExportRefusesValuesWithoutAnExportForm) {
  KeyTree t{"k", {{"odd", Value(0, {1, 2, 3, 4})}}, {}};
  EXPECT_THROW(ExportJson(t), FormatError);
  EXPECT_THROW(ExportReg(t, "k"), FormatError);
  // Building a Value from raw bytes does not check their number, so two bytes under the four-byte
  // dword type get as far as the exporter, which has to refuse them.
  KeyTree short_dword{"k", {{"d", Value(kTypeDword, {1, 2})}}, {}};
  EXPECT_THROW(ExportJson(short_dword), FormatError);
}

TEST(Values, TypeNamesNumbersAndRanges) {
  EXPECT_EQ(TypeByName("dword")->code, 4u);
  EXPECT_EQ(TypeByName("0x13")->code, 19u);
  EXPECT_EQ(TypeByName("48")->name, std::string("binary"));
  EXPECT_EQ(TypeByName("16"), nullptr);  // not in the conversion table
  EXPECT_EQ(TypeByName("nonsense"), nullptr);
  // Comparing addresses shows that a lookup by name returns the table entry itself, and that no
  // two entries share a name.
  for (const TypeInfo& t : AllTypes()) EXPECT_EQ(TypeByName(t.name), &t) << t.name;
  // Lookup by code answers as the list does (its first entry of the code, or
  // none), inside the indexed range of codes and past it.
  for (uint32_t code : {0u, 1u, 16u, 29u, 48u, 63u, 64u, 65u, 200u, 0xFFFFFFFFu}) {
    const TypeInfo* first = nullptr;
    for (const TypeInfo& t : AllTypes()) {
      if (t.code == code) {
        first = &t;
        break;
      }
    }
    EXPECT_EQ(TypeByCode(code), first) << code;
  }
  // Only the codes are compared here, since several entries may share a code and the lookup then
  // answers with the first of them.
  for (const TypeInfo& t : AllTypes()) EXPECT_EQ(TypeByCode(t.code)->code, t.code) << t.name;

  // "shown" is what FormatValue prints after parsing, which need not be the input: 0xffff comes
  // back as 65535 and 0aFF as 0aff. It is not looked at when ok is false.
  struct Case {
    const char* type;
    const char* text;
    bool ok;
    std::string shown;
  } cases[] = {
      {"byte", "255", true, "255"},     {"byte", "256", false, ""},      {"byte", "-1", false, ""},
      {"char", "-128", true, "-128"},   {"char", "128", false, ""},      {"short", "-5", true, "-5"},
      {"word", "0xffff", true, "65535"}, {"long", "-2147483649", false, ""},
      {"longlong", "-9223372036854775808", true, "-9223372036854775808"},
      {"qword", "18446744073709551615", true, "18446744073709551615"},
      {"bool", "true", true, "true"},   {"bool", "0", true, "false"},    {"dword", "12x", false, ""},
      {"binary", "0aFF", true, "0aff"}, {"binary", "abc", false, ""},    {"wstring", "\xC3\xA9", true, "\xC3\xA9"},
      {"wstring", "\xFF", false, ""},  {"qword", "-1", false, ""},
  };
  for (const Case& c : cases) {
    const TypeInfo* t = TypeByName(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    if (c.ok) {
      EXPECT_EQ(FormatValue(ParseValue(*t, c.text)), c.shown) << c.type << " " << c.text;
    } else {
      // Refused numbers include the nearest ones outside a range, such as 256 for byte. For qword,
      // "-1" must not wrap around to 18446744073709551615, as strtoull would let it.
      EXPECT_THROW(ParseValue(*t, c.text), std::invalid_argument) << c.type << " " << c.text;
    }
  }
}

TEST(Values, TextsAreHeldInTheirTypesUnitsOrRefused) {
  EXPECT_EQ(Value::Text("ab\xC3\xA9", kTypeWstring), Value::WideText(u"ab\u00e9"));
  EXPECT_EQ(Value::WideText(u"ab\u00e9", kTypeString), Value::Text("ab\xC3\xA9"));
  const std::vector<std::pair<const char*, std::function<Value()>>> refused = {
      {"not UTF-8 for a wide text", [] { return Value::Text("\xFF", kTypeWstring); }},
      {"unpaired surrogate for an 8-bit text", [] { return Value::WideText(u"\xD800", kTypeString); }},
      {"a text as a dword", [] { return Value::Text("abc", kTypeDword); }},
      {"a text as a byte block", [] { return Value::Text("abc", kTypeBinary); }},
      {"a wide text as a code outside the table", [] { return Value::WideText(u"abc", 16); }},
      {"a zero unit", [] { return Value::Text(std::string_view("a\0b", 3), kTypeWstring); }},
  };
  for (const auto& [what, make] : refused) EXPECT_THROW(make(), std::invalid_argument) << what;
}

TEST(Values, OutOfRangeMessageNamesTheNumberGiven) {
  try {
    ParseValue(*TypeByName("word"), "-1");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The text has to show -1 as it was typed, not the 65535 it would become if cut to 16 bits
    // first.
    EXPECT_EQ(std::string(e.what()), "-1 does not fit type word");
  }
}

}  // namespace
}  // namespace velreg
