// The velreg tool driven as a user drives it: each test runs the built
// binary in a scratch directory and looks at its exit code, its output and
// the files it leaves.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/value.h"
#include "filters/filters.h"
#include "serial/alloc_hooks.h"
#include "serial/serial.h"
#include "base/crc32.h"
#include "tree/tree.h"
#include "common/sanitizer.h"

namespace {

namespace fs = std::filesystem;

// Exit codes that Run's rc is compared with. Further ones are written as numbers where they occur,
// 6 for a storage error and 8 for a limit. What a command line gets wrong itself ends in 64, while
// the same mistake inside an imported file ends in 1, so a case moved from one form to the other
// needs its code changed.
constexpr int kOk = 0, kFailure = 1, kDiffer = 2, kNotFound = 3, kDamaged = 4, kUsage = 64;

// rc is the exit status of the shell that ran the tool. It is -1 when that shell did not exit
// normally or could not be started, so no expected code can match it by accident.
struct Result {
  int rc;
  std::string out, err;
};

// Inside single quotes the shell takes every character literally except the quote itself. That one
// is written by closing the string, adding an escaped quote and opening the string again: it's
// becomes 'it'\''s'. An argument must hold no NUL byte, because the command line ends at the first
// one; the tests on NUL names send their text through standard input instead.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as an empty string, without an error. Two missing files would
// therefore compare equal, so check the exit code of the command that should have written them
// first.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file with exactly these bytes. The folder must already exist, and a failed
// write is not reported here.
void Spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A registry editor 5.00 file as the Windows registry editor writes one:
// UTF-16LE behind a byte-order mark, CR LF line ends. `text` is UTF-8 with
// LF line ends and characters of the Basic Multilingual Plane only.
std::string WindowsFile(const std::string& text) {
  // The byte-order mark U+FEFF, low byte first as in every unit after it.
  std::string out = "\xFF\xFE";
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  // Decodes one character per round from one, two or three UTF-8 bytes, chosen by the lead byte.
  // For example é is C3 A9: 3 shifted left by 6, or 0x29, gives 0xE9, written as E9 00. A
  // four-byte sequence would be taken for a three-byte one, and a sequence cut off at the end is
  // not detected, hence the limits set on `text`.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    if (c < 0x80) cp = c, i += 1;
    else if (c < 0xE0) cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3F), i += 2;
    else cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F), i += 3;
    // Each LF gets its CR here, so the input must not bring its own: a CR LF in `text` would come
    // out as CR CR LF.
    if (cp == '\n') unit('\r');
    unit(cp);
  }
  return out;
}

// The inverse, for files the tool writes: checks the byte-order mark and
// that every line ends in CR LF.
std::string FromWindowsFile(const std::string& bytes) {
  // A missing mark fails the test but does not stop the decoding, which starts at byte 2 in any
  // case.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text;
  // Takes two bytes at a time, low byte first, and writes each unit back as one to three UTF-8
  // bytes. An odd byte at the end is dropped. Units are not joined into surrogate pairs, so this
  // too holds for the Basic Multilingual Plane only.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const uint32_t u = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    if (u < 0x80) text.push_back(static_cast<char>(u));
    else if (u < 0x800) text += {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
    else text += {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (u & 0x3F))};
  }
  // Must run before the CRs are removed below, as afterwards a bare LF could no longer be told
  // from a CR LF.
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
  std::string lf;
  for (char c : text)
    if (c != '\r') lf.push_back(c);
  return lf;
}

// Gives each test its own scratch directory and runs the tool in it through the shell. Run keeps
// standard input, output and error in three fixed files there, so the runs of one test must follow
// one another and never overlap. Files are named through P, which makes absolute paths, so they
// stay valid both for the test process and for the tool, whose working directory is the scratch
// directory.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("velreg_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process may have had the same id and died before TearDown; its files would upset
    // tests that expect a path to be absent.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // Builds one shell command from quoted words, so spaces, backslashes and empty arguments reach
  // the tool unchanged; an empty argument matters, as it names the root key or the default value.
  // Standard input is a file even when no text is given: a command that reads it then meets the
  // end at once instead of waiting for a terminal. The three files are overwritten by the next
  // call, but the Result holds copies.
  Result Run(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::string cmd = "cd " + Quote(dir_.string()) + " && " + Quote(VELREG_CLI_PATH);
    for (const auto& a : args) cmd += " " + Quote(a);
    const std::string in = P(".stdin"), out = P(".stdout"), err = P(".stderr");
    Spit(in, stdin_text);
    cmd += " <" + Quote(in) + " >" + Quote(out) + " 2>" + Quote(err);
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  // An image with a few keys and values of several types.
  std::string Sample() {
    const std::string img = P("sample.vreg");
    EXPECT_EQ(Run({"create", img}).rc, kOk);
    // Without --create a missing key is an error, and the image must stay usable for the next
    // command. The calls below also vary the spelling on purpose: option before or after the
    // arguments, slash or backslash between keys. Many tests rely on exactly these values and on
    // their order, so a change here changes their expected listings.
    EXPECT_EQ(Run({"set", img, "app", "name", "string", "demo"}).rc, kNotFound);
    EXPECT_EQ(Run({"set", "--create", img, "app", "name", "string", "demo"}).rc, kOk);
    EXPECT_EQ(Run({"set", img, "app/window", "width", "dword", "1280", "-c"}).rc, kOk);
    EXPECT_EQ(Run({"set", img, "app\\window", "title", "wstring", "Fenêtre"}).rc, kOk);
    EXPECT_EQ(Run({"set", img, "", "top", "short", "-7"}).rc, kOk);
    return img;
  }

  fs::path dir_;
};

TEST_F(Cli, CreateSetLsTreeGetAndRmWorkTogether) {
  const std::string img = Sample();
  EXPECT_EQ(Run({"create", img}).rc, kFailure);  // exists: not replaced without --force
  // --force is also accepted when there is nothing to replace.
  EXPECT_EQ(Run({"create", "--force", img + ".2"}).rc, kOk);

  Result ls = Run({"ls", img});
  EXPECT_EQ(ls.rc, kOk);
  // ls shows subkeys first, each with a trailing backslash, then the values in columns. The name
  // column is as wide as the longest value name plus two spaces; key names do not widen it.
  EXPECT_EQ(ls.out, "app\\\ntop  short     -7\n");
  ls = Run({"ls", img, "app/window"});
  EXPECT_EQ(ls.out, "width  dword     1280\ntitle  wstring   Fenêtre\n");

  Result tree = Run({"tree", img});
  EXPECT_EQ(tree.rc, kOk);
  // The drawing puts a key's values before its subkeys, the reverse of ls, and starts with the
  // root's own name.
  EXPECT_EQ(tree.out,
            "root key\n"
            "├── top: short = -7\n"
            "└── app\n"
            "    ├── name: string = demo\n"
            "    └── window\n"
            "        ├── width: dword = 1280\n"
            "        └── title: wstring = Fenêtre\n");

  EXPECT_EQ(Run({"get", img, "app\\window", "width"}).out, "1280\n");
  // Paths as diff and export show them, with separators at either end.
  EXPECT_EQ(Run({"get", img, "\\app\\window", "width"}).out, "1280\n");
  EXPECT_EQ(Run({"get", img, "/app/window/", "width"}).out, "1280\n");
  EXPECT_EQ(Run({"get", "-t", img, "app", "name"}).out, "string demo\n");

  EXPECT_EQ(Run({"rm", img, "app/window", "width"}).rc, kOk);
  EXPECT_EQ(Run({"get", img, "app/window", "width"}).rc, kNotFound);
  EXPECT_EQ(Run({"rm", img, "app/window", "width"}).rc, kNotFound);
  // Without a value name, rm takes the key with everything below it, so app/window goes too and
  // only the root's own value is left.
  EXPECT_EQ(Run({"rm", img, "app"}).rc, kOk);
  EXPECT_EQ(Run({"ls", img, "app"}).rc, kNotFound);
  EXPECT_EQ(Run({"ls", img}).out, "top  short     -7\n");
}

TEST_F(Cli, EveryTypeGoesThroughSetGetAndExport) {
  const std::string img = P("types.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  // Walks the client library's own type table, so a type added there is tested without a change
  // here, as long as its kind has a sample text in the switch.
  for (const velreg::TypeInfo& t : velreg::AllTypes()) {
    if (!t.writable) continue;
    std::string text;
    switch (t.kind) {
      // 200 needs all 8 bits of a byte and still fits the narrowest unsigned type, so a value
      // wrongly read as signed would come back as -56.
      case velreg::ValueKind::kUnsigned: text = "200"; break;
      // A signed type that is reported back as byte would return a negative number as a different
      // one: -100 would read as 156. 100 is the same in both readings.
      case velreg::ValueKind::kSigned: text = t.reads_as == velreg::kTypeByte ? "100" : "-100"; break;
      case velreg::ValueKind::kBool: text = "true"; break;
      case velreg::ValueKind::kText: text = "text"; break;
      case velreg::ValueKind::kWideText: text = "wide ü"; break;
      // Two hex digits make a byte, so a type of fixed width gets exactly twice its width in
      // digits. Width 0 stands for a free length, and six digits give three bytes.
      case velreg::ValueKind::kBytes: text = std::string(t.width ? 2 * t.width : 6, 'a'); break;
      case velreg::ValueKind::kNone: continue;
    }
    if (t.reads_as == 0) {
      // A type the module stores but cannot report back: read as raw bytes,
      // and refused by export, which could not say what it is.
      ASSERT_EQ(Run({"set", img, "unreportable", t.name, t.name, text, "-c"}).rc, kOk) << t.name;
      // The type is reported as 0 and the value as its bytes: 200 is 0xC8, stored in four bytes
      // with the low one first. The expected text thus holds for a four-byte unsigned type, the
      // only sort this branch is written for.
      EXPECT_EQ(Run({"get", "-t", img, "unreportable", t.name}).out, "0 hex:c8000000\n");
      Result e = Run({"export", img, "unreportable"});
      EXPECT_EQ(e.rc, kFailure);
      EXPECT_NE(e.err.find("'" + std::string(t.name) + "'"), std::string::npos) << e.err;
      continue;
    }
    // By name and by number.
    ASSERT_EQ(Run({"set", img, "by name", t.name, t.name, text, "-c"}).rc, kOk) << t.name;
    ASSERT_EQ(Run({"set", img, "by code", t.name, std::to_string(t.code), text, "-c"}).rc, kOk) << t.name;
    Result got = Run({"get", "-t", img, "by name", t.name});
    EXPECT_EQ(got.rc, kOk) << t.name << got.err;
    // Compared with the name of the type the value reads as, not with the one it was set with:
    // several types may be stored differently but are reported as one.
    EXPECT_EQ(got.out, velreg::TypeName(t.reads_as) + " " + text + "\n") << t.name;
    EXPECT_EQ(Run({"get", img, "by code", t.name}).out, text + "\n") << t.name;
    const auto json = nlohmann::json::parse(Run({"export", img, "by name"}).out);
    // Stays false when the value is absent from the export as well as when its type number is not
    // the one it reads as, so a value left out cannot pass unseen.
    bool found = false;
    for (const auto& v : json["root"]["values"])
      if (v["name"] == t.name) found = v["type"] == t.reads_as;
    EXPECT_TRUE(found) << t.name;
  }
}

TEST_F(Cli, BothExportFormsRoundTripIntoANewImage) {
  const std::string img = P("example.vreg");
  ASSERT_EQ(Run({"import", "--create", img, VELREG_EXAMPLE_CONFIG}).rc, kOk);
  // This text is the reference for every copy below. Comparing exports as text also catches a
  // changed order of keys or values.
  const std::string json = Run({"export", img}).out;
  const Result reg = Run({"export", img, "--format", "reg"});
  ASSERT_EQ(reg.rc, kOk);
  ASSERT_EQ(Run({"export", img, "--format", "reg", "-o", P("out.reg")}).rc, kOk);
  EXPECT_EQ(Slurp(P("out.reg")), reg.out);

  // JSON, reg, and reg as UTF-16LE with BOM and CR LF line ends.
  std::string utf16 = "\xFF\xFE";
  // The file is built by hand from the units of the reg text: a CR unit goes before each LF, and
  // every unit is written low byte first. The length 2 is needed because the CR unit holds a NUL,
  // at which a plain literal would end.
  const std::u16string units = velreg::Utf8ToUtf16(reg.out).value();
  for (char16_t u : units) {
    if (u == u'\n') utf16 += std::string("\r\0", 2);
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  }
  Spit(P("in.json"), json);
  Spit(P("in.reg"), reg.out);
  Spit(P("in16.reg"), utf16);
  for (const char* src : {"in.json", "in.reg", "in16.reg"}) {
    const std::string copy = P(std::string(src) + ".vreg");
    ASSERT_EQ(Run({"import", "-c", copy, P(src)}).rc, kOk) << src;
    EXPECT_EQ(Run({"diff", img, copy}).rc, kOk) << src;
    EXPECT_EQ(Run({"export", copy}).out, json) << src;
  }
  // Standard input, an explicit format and a target key.
  const std::string at = P("at.vreg");
  ASSERT_EQ(Run({"create", at}).rc, kOk);
  ASSERT_EQ(Run({"import", at, "-", "--format", "reg", "--at", "imported/here"}, reg.out).rc, kOk);
  // The two compared keys have different names, the root key and here, and still count as equal:
  // diff looks at what the keys hold, not at what they are called.
  EXPECT_EQ(Run({"diff", img, at, "--key", "imported/here"}).rc, kOk);
}

// An empty byte block goes in through every text form (set, JSON, reg
// text, a Windows registry file's hex: and, kept as bytes, hex(0):), is
// listed, checked and exported as empty, and comes back from each export.
TEST_F(Cli, EmptyByteBlocksGoThroughEveryTextForm) {
  const std::string img = P("empty.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  Result r = Run({"set", "-c", img, "k", "set", "binary", ""});
  ASSERT_EQ(r.rc, kOk) << r.err;
  Spit(P("in.json"), R"({"velreg": 1, "root": {"name": "root key", "values": [], "keys": [)"
                     R"({"name": "k", "values": [{"name": "json", "type": "binary", "value": ""}], "keys": []}]}})");
  Spit(P("in.reg"), "velreg registry export 1\n\n[root key\\k]\n\"reg\"=hex:\n");
  Spit(P("in.regedit"), WindowsFile("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\k]\n"
                                    "\"hex\"=hex:\n\"none\"=hex(0):\n\n"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"import", img, P("in.json")},
                                                 {"import", img, P("in.reg")},
                                                 {"import", img, P("in.regedit"), "--strip-hive", "--keep-unmappable"}}) {
    r = Run(args);
    ASSERT_EQ(r.rc, kOk) << args[2] << r.err;
  }
  r = Run({"ls", img, "k"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(r.out, "set   binary    \njson  binary    \nreg   binary    \nhex   binary    \nnone  binary    \n");
  EXPECT_EQ(Run({"get", "-t", img, "k", "json"}).out, "binary \n");
  EXPECT_EQ(Run({"check", img}).out, img + ": ok (2 keys, 5 values)\n");
  const std::string json = Run({"export", img}).out;
  EXPECT_NE(json.find(R"("value": "")"), std::string::npos) << json;
  for (const char* format : {"json", "reg", "regedit"}) {
    const std::string out = P(std::string("out.") + format), copy = P(std::string(format) + ".vreg");
    ASSERT_EQ(Run({"export", img, "--format", format, "-o", out}).rc, kOk) << format;
    const bool regedit = std::string(format) == "regedit";
    r = regedit ? Run({"import", "-c", copy, out, "--strip-hive"}) : Run({"import", "-c", copy, out});
    ASSERT_EQ(r.rc, kOk) << format << r.err;
    EXPECT_EQ(Run({"diff", img, "--key", "k", copy, "--key", regedit ? "Software/velreg/k" : "k"}).rc, kOk) << format;
  }
  EXPECT_EQ(Run({"rm", img, "k", "set"}).rc, kOk);
}

TEST_F(Cli, RegImportPlacesKeysByTheirFullPaths) {
  const std::string img = P("img.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  const std::string h = "velreg registry export 1\n";
  // A later key line is never read relative to the first one.
  ASSERT_EQ(Run({"import", img, "-", "--format", "reg"},
                h + "[root key\\Software\\Acme]\n[root key]\n\"Count\"=dword:0000002a\n").rc, kOk);
  // Count belongs to the root because the second key line names the root itself. Software is
  // listed although the file gave it no value, as a key line alone creates its key.
  EXPECT_EQ(Run({"ls", img}).out, "Software\\\nCount  dword     42\n");

  // A subtree export lands where it came from, or below --at as a whole.
  ASSERT_EQ(Run({"set", "-c", img, "Software\\Acme", "v", "dword", "1"}).rc, kOk);
  // A reg export writes full key paths even for a subtree. That is why the import without --at
  // restores Software\Acme in place, and the one with --at copy puts that whole path below copy.
  const Result sub = Run({"export", img, "Software", "--format", "reg"});
  ASSERT_EQ(sub.rc, kOk);
  const std::string back = P("back.vreg"), at = P("at.vreg");
  ASSERT_EQ(Run({"import", "-c", back, "-"}, sub.out).rc, kOk);
  EXPECT_EQ(Run({"get", back, "Software\\Acme", "v"}).out, "1\n");
  ASSERT_EQ(Run({"import", "-c", at, "-", "--at", "copy"}, sub.out).rc, kOk);
  EXPECT_EQ(Run({"get", at, "copy\\Software\\Acme", "v"}).out, "1\n");

  // Foreign roots are refused with their line, and nothing is written.
  const std::string before = Slurp(img);
  // The second text begins with a valid key line and goes wrong only on the next, so it also
  // checks that an import which has already accepted something writes nothing.
  for (const char* text : {"[HKEY_CURRENT_USER\\Software\\Acme]\n\"Count\"=dword:00000001\n",
                           "[root key]\n[Whatever]\n"}) {
    const Result r = Run({"import", img, "-", "--format", "reg"}, h + text);
    EXPECT_EQ(r.rc, kFailure) << text;
    EXPECT_NE(r.err.find("lies outside"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line "), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(img), before);
}

TEST_F(Cli, NulNamesUnexportableTypesLimitsAndWholeTreeDeletesAreRefusedWithTheirReason) {
  const std::string img = P("img.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "config version", "dword", "3"}).rc, kOk);
  const std::string before = Slurp(img);
  const std::string h = "velreg registry export 1\n[root key]\n";
  // One byte is written as 00 and 65535 more as ,00 each, which gives the 65536 bytes.
  std::string block = "00";  // 65536 bytes: one more than an image holds
  for (int i = 1; i < 65536; ++i) block += ",00";
  // Each case holds the arguments, the text for standard input, the exit code and a part of the
  // reason printed. All cases run against the same image, whose bytes are compared once after the
  // loop, so a single case that wrote something makes that comparison fail.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int rc;
    std::string says;
  } cases[] = {
      {{"import", img, "-"},
       R"({"velreg": 1, "root": {"name": "root key", "values": [{"name": "config version\u0000evil", "type": 4, "value": 9}]}})",
       kFailure, "NUL"},
      {{"import", img, "-"}, R"({"velreg": 1, "root": {"name": "root key", "keys": [{"name": "k\u0000x"}]}})", kFailure, "NUL"},
      {{"import", img, "-", "--format", "reg"}, h + "\"config version\\x00evil\"=dword:00000009\n", kFailure, "NUL"},
      {{"set", img, "", "x", "dword29", "65"}, "", kUsage, "cannot be read back"},
      {{"set", img, "", "x", "29", "65"}, "", kUsage, "cannot be read back"},
      {{"import", img, "-", "--format", "reg"}, h + "\"x\"=type(29):65\n", kFailure, "cannot be read back"},
      {{"import", img, "-"}, R"({"velreg": 1, "root": {"name": "root key", "values": [{"name": "x", "type": 29, "value": 65}]}})",
       kFailure, "cannot be read back"},
      {{"set", img, "", "x", "binary51", "0001"}, "", kUsage, "at least 12 bytes"},
      {{"set", img, "", std::string(65535, 'n'), "dword", "1"}, "", 8, "names of at most 65534 bytes"},
      {{"set", img, "", "s", "string", std::string(65535, 's')}, "", 8, "at most 65534"},
      {{"import", img, "-", "--format", "reg"}, h + "\"b\"=hex:" + block + "\n",
       8, "at most 65535"},
      {{"rm", img, ""}, "", kUsage, "--all"},
      {{"rm", img, "/"}, "", kUsage, "--all"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args, c.input);
    EXPECT_EQ(r.rc, c.rc) << c.args[0] << " " << c.input << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(img), before);
  // Had a NUL name been cut at its NUL, "config version\0evil" would have become "config version"
  // and replaced the 3 by 9.
  EXPECT_EQ(Run({"get", img, "", "config version"}).out, "3\n");
  // The type list names only what set accepts.
  const std::string list = Run({"set", img, "", "x", "nosuchtype", "1"}).err;
  EXPECT_EQ(list.find("dword29"), std::string::npos) << list;
  EXPECT_NE(list.find("binary51"), std::string::npos) << list;
  EXPECT_NE(Run({"rm", "--help"}).out.find("--all"), std::string::npos);
  ASSERT_EQ(Run({"rm", "--all", img, ""}).rc, kOk);
  EXPECT_EQ(Run({"ls", img}).out, "");
}

// A key chain far deeper than a recursive walk could take: every command
// that walks a subtree handles it. (The chain comes in as JSON text; the
// client tests build one through the API.)
TEST_F(Cli, DeepChainIsShownExportedDiffedAndImported) {
  constexpr size_t kDepth = 10000;
  std::string json = R"({"velreg":1,"root":{"name":"root key","values":[],"keys":[)";
  // Opens 9,999 nested keys. The next line adds the deepest one, which closes itself, and the loop
  // after it closes those 9,999 and the root, 10,000 in all. With the root the chain has 10,001
  // keys.
  for (size_t i = 1; i < kDepth; ++i) json += R"({"name":"k","values":[],"keys":[)";
  json += R"({"name":"k","values":[{"name":"bottom","type":4,"value":7}],"keys":[]})";
  for (size_t i = 0; i < kDepth; ++i) json += "]}";
  json += "}\n";
  Spit(P("chain.json"), json);
  const std::string img = P("deep.vreg");
  Result imported = Run({"import", "-c", img, P("chain.json")});
  ASSERT_EQ(imported.rc, kOk) << imported.err;
  Result check = Run({"check", img});
  EXPECT_EQ(check.rc, kOk) << check.err;
  EXPECT_EQ(check.out, img + ": ok (10001 keys, 1 values)\n");

  // The drawing stops indenting at a fixed depth and marks deeper levels.
  Result tree = Run({"tree", img});
  ASSERT_EQ(tree.rc, kOk) << tree.err;
  // One line for the root, one for each of the 10,000 keys below it and one for the value make
  // kDepth + 2 lines. The root counts as level 1, so the deepest key is at level 10001.
  EXPECT_EQ(std::count(tree.out.begin(), tree.out.end(), '\n'), static_cast<long>(kDepth + 2));
  EXPECT_NE(tree.out.find("└── k  (level 10001)\n"), std::string::npos);
  EXPECT_NE(tree.out.find("└── bottom: dword = 7\n"), std::string::npos);
  // Four columns of indent per level without a stop would add up to about 4 * 10000 * 10000 / 2,
  // or 200 million columns. The bound of 8 MiB shows that the indent really stops growing.
  EXPECT_LT(tree.out.size(), size_t{1} << 23);

  ASSERT_EQ(Run({"export", img, "-o", P("deep.json")}).rc, kOk);
  ASSERT_EQ(Run({"import", "-c", P("back.vreg"), P("deep.json")}).rc, kOk);
  EXPECT_EQ(Run({"diff", img, P("back.vreg")}).rc, kOk);
  EXPECT_EQ(Run({"export", P("back.vreg"), "-o", P("again.json")}).rc, kOk);
  EXPECT_EQ(Slurp(P("again.json")), Slurp(P("deep.json")));
  // The text built above must be byte for byte what export writes, including the order of the
  // members and the newline at the end. A change to the compact form has to be made in both
  // places.
  EXPECT_EQ(Slurp(P("deep.json")), json);  // deep exports are compact

  std::string bottom;
  // Makes a path of 10,000 components, so looking up a key and printing its path are tested at
  // full depth as well as walking the tree.
  for (size_t i = 0; i < kDepth; ++i) bottom += "/k";
  ASSERT_EQ(Run({"set", P("back.vreg"), bottom, "bottom", "dword", "8"}).rc, kOk);
  Result d = Run({"diff", img, P("back.vreg")});
  EXPECT_EQ(d.rc, kDiffer);
  std::string shown = bottom;
  std::replace(shown.begin(), shown.end(), '/', '\\');
  EXPECT_EQ(d.out, "~ " + shown + ": bottom: dword 7 -> dword 8\n");
}

TEST_F(Cli, DiffReportsDifferencesWithCompareExitCodes) {
  const std::string a = Sample();
  const std::string b = P("b.vreg");
  fs::copy_file(a, b);
  EXPECT_EQ(Run({"diff", a, b}).rc, kOk);
  // One difference of each kind: a changed value, an added key and a removed value.
  ASSERT_EQ(Run({"set", b, "app", "name", "string", "other"}).rc, kOk);
  ASSERT_EQ(Run({"set", b, "app/extra", "n", "byte", "1", "-c"}).rc, kOk);
  ASSERT_EQ(Run({"rm", b, "", "top"}).rc, kOk);
  Result d = Run({"diff", a, b});
  EXPECT_EQ(d.rc, kDiffer);
  // Signs stand for removed, changed and added, seen from the first image to the second. An added
  // key is reported in one line, so the value n inside it is not listed on its own.
  EXPECT_EQ(d.out,
            "- \\: top = short -7\n"
            "~ \\app: name: string demo -> string other\n"
            "+ \\app\\extra\n");
  EXPECT_EQ(Run({"diff", a, "app/window", b, "app/window"}).rc, kOk);
  EXPECT_EQ(Run({"diff", a, "--key", "app/window", b}).rc, kDiffer);
  // diff answers 1 for a missing image or key where other commands answer kNotFound, so a script
  // can tell trouble (1) from a difference (2) as with the usual compare tools.
  EXPECT_EQ(Run({"diff", a, P("missing.vreg")}).rc, kFailure);
  EXPECT_EQ(Run({"diff", a, "nokey", b, "nokey"}).rc, kFailure);
}

TEST_F(Cli, CopyMovesSubtreesBetweenAndWithinImages) {
  const std::string src = Sample();
  const std::string dst = P("dst.vreg");
  ASSERT_EQ(Run({"create", dst}).rc, kOk);
  ASSERT_EQ(Run({"copy", src, "app", dst, "backup/app"}).rc, kOk);
  EXPECT_EQ(Run({"diff", src, "app", dst, "backup/app"}).rc, kOk);
  // Source and target are the same image here, so the tool must read and change one file in a
  // single command.
  ASSERT_EQ(Run({"copy", src, "app/window", src, "window copy"}).rc, kOk);
  EXPECT_EQ(Run({"diff", src, "app/window", src, "window copy"}).rc, kOk);

  // Into its own subtree: refused by the module, named, and nothing written.
  const std::string before = Slurp(src);
  // A key copied into its own subtree would have to contain itself. The error must name the result
  // code, and the file must keep its bytes.
  Result r = Run({"copy", src, "app", src, "app/window/inner"});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("ERR_BAD_PARAMETER (0x80000046)"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(src), before);
  EXPECT_EQ(Run({"copy", src, "nokey", dst, "x"}).rc, kNotFound);
}

// Takes a valid image apart down to its tree stream and puts a (changed)
// stream back together through the filter library's writing chain, so a
// test can damage the inner layers behind intact outer ones.
class Rewrap {
 public:
  // Hands the filter library this class's malloc and free before either method builds a chain, so
  // an object must exist before Stream or Image is used. FixFirstCheckWord needs no chain and is
  // static.
  Rewrap() { ChainInstallHooks(Alloc, Free, nullptr, nullptr, nullptr); }

  std::string Stream(const std::string& image) {
    // A chain is first described by a template, then opened as a working chain that yields the
    // entry function to call. Both are closed at the end, the working chain first. The stages are
    // added in a different order here than in Image; keep each order as it is. The test that
    // rewraps an unchanged stream and compares the bytes shows that the two fit together.
    StreamChain* tpl = ChainNew();
    ChainAddChecksumReader(tpl);
    ChainAddScrambleReader(tpl);
    ChainAddCompressReader(tpl);
    StreamIoFn source = ImageMemorySource, entry = nullptr;
    StreamChain* work = ChainOpenRead(tpl, &source, &entry);
    // The source reads straight from the caller's string, which must outlive the loop. Reading
    // starts behind the fixed image header, so this suits images in which the filter headers
    // follow it directly.
    MemoryImage mem{reinterpret_cast<uint8_t*>(const_cast<char*>(image.data())), static_cast<uint32_t>(image.size()),
                    IMAGE_HEADER_FIXED};
    StreamContext ctx{work, &mem};
    std::string out;
    std::array<char, 4096> buf;
    // The loop ends when the entry function fails as well as when it delivers no more bytes. A
    // damaged image therefore gives a short stream and no error; callers should pass intact images
    // and check the size.
    uint32_t got = 0;
    while (entry(buf.data(), buf.size(), &got, &ctx) && got) out.append(buf.data(), got);
    ChainClose(work);
    ChainClose(tpl);
    return out;
  }

  std::string Image(const std::string& stream) {
    StreamChain* tpl = ChainNew();
    ChainAddScrambleWriter(tpl);
    ChainAddChecksumWriter(tpl);
    ChainAddCompressWriter(tpl);
    StreamIoFn sink = Sink, entry = nullptr;
    StreamChain* work = ChainOpenWrite(tpl, &sink, &entry);
    // The image header goes in first, since Sink only appends. The length 6 keeps the two zero
    // bytes, which a plain literal would lose.
    std::string out("ZRsw\0\0", 6);
    StreamContext ctx{work, &out};
    uint32_t taken = 0;
    entry(const_cast<char*>(stream.data()), static_cast<uint32_t>(stream.size()), &taken, &ctx);
    // The finishing call carries no data and tells the stages to write out what they still hold.
    // It must come after all the data and before the chain is closed; without it the end of the
    // image would be missing.
    entry(nullptr, kStreamFinish, nullptr, &ctx);
    ChainClose(work);
    ChainClose(tpl);
    return out;
  }

  // Recomputes the check word of the stream's first block.
  static void FixFirstCheckWord(std::string& s) {
    // The check word sits at the block size in a long stream and in the last bytes of one that
    // ends within its first block: with a 4-byte word, a stream of 100 bytes has it at 96. It
    // covers the bytes between the stream header and itself. The stream must be longer than header
    // and check word together, or the subtraction would wrap around.
    const size_t d = std::min<size_t>(SERIAL_BLOCK_SIZE, s.size() - SERIAL_CHECK_WORD_SIZE);
    const uint32_t crc = Crc32Update(kCrc32Preset, s.data() + SERIAL_HEADER_SIZE, d - SERIAL_HEADER_SIZE);
    std::memcpy(&s[d], &crc, 4);
  }

 private:
  static void* Alloc(uint32_t n) { return std::malloc(n); }
  // Returns 1 as the hook's sign of success.
  static uint32_t Free(void* p) {
    std::free(p);
    return 1;
  }
  // Last stage of the writing chain: appends to the string that Image put into the context and
  // reports everything as taken. Both pointers may be null, as they are in the finishing call.
  static int32_t Sink(void* data, uint32_t len, uint32_t* taken, StreamContext* ctx) {
    if (data) static_cast<std::string*>(ctx->user)->append(static_cast<char*>(data), len);
    if (taken) *taken = len;
    return 1;
  }
};

TEST_F(Cli, DamagedAndTruncatedImagesAreNamedByCheckAndRefusedByTheRest) {
  const std::string img = P("example.vreg");
  ASSERT_EQ(Run({"import", "--create", img, VELREG_EXAMPLE_CONFIG}).rc, kOk);
  // Bytes that do not compress, so the image spans several checksum blocks.
  std::string noise;
  for (uint32_t x = 1, i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += "0123456789abcdef"[(x >> 16) & 15];
  }
  ASSERT_EQ(Run({"set", img, "big", "blob", "binary", noise, "-c"}).rc, kOk);
  const std::string good = Slurp(img);
  Result ok = Run({"check", img});
  EXPECT_EQ(ok.rc, kOk);
  EXPECT_NE(ok.out.find(": ok"), std::string::npos);

  Rewrap wrap;
  std::string stream = wrap.Stream(good);
  ASSERT_GT(stream.size(), 2 * SERIAL_BLOCK_SIZE);
  EXPECT_EQ(wrap.Image(stream), good);  // the rewrap itself is faithful
  std::string bad_block2 = stream;
  bad_block2[SERIAL_BLOCK_SIZE + 4 + 10] ^= 1;
  std::string bad_shape = stream;
  bad_shape[SERIAL_HEADER_SIZE] = static_cast<char>(0xF8);  // reserved flag bits of the root record
  Rewrap::FixFirstCheckWord(bad_shape);

  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x40;
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string layer;
  } cases[] = {
      {"image magic", flip(1), "image header at byte 0: no image magic"},
      {"no header at all", good.substr(0, 3), "image header at byte 0: the image is shorter"},
      {"scrambling header", flip(7), "filter headers: a filter header without its magic"},
      {"checksum header", flip(16), "filter headers: a filter header without its magic"},
      // Beside the checksum layer's offset, the block's first byte in the file:
      // after the image header (6), the scrambling (8) and checksum (12) headers.
      {"first checksum block", flip(40), "checksum at byte 0 (file byte 26): check value mismatch"},
      {"second checksum block", flip(6 + 8 + 12 + 1030 + 100),
       "checksum at byte 1030 (file byte 1056): check value mismatch"},
      {"cut in half", good.substr(0, good.size() / 2), "checksum at byte"},
      {"last byte cut", good.substr(0, good.size() - 1), "checksum at byte"},
      {"tree stream block 2", wrap.Image(bad_block2), "tree stream at byte 2048: check word mismatch"},
      {"reserved flag bits", wrap.Image(bad_shape), "tree stream at byte 10: reserved node flag bits set"},
  };
  for (const Case& c : cases) {
    Spit(img, c.bytes);
    Result r = Run({"check", img});
    EXPECT_EQ(r.rc, kDamaged) << c.what;
    EXPECT_NE(r.out.find("damaged: " + c.layer), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(Run({"info", img}).rc, kDamaged) << c.what;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ls", img}, {"tree", img}, {"get", img, "", "product"},
          {"set", img, "", "product", "string", "x"}, {"rm", img, "network"}, {"export", img},
          {"import", img, VELREG_EXAMPLE_CONFIG}}) {
      Result refused = Run(cmd);
      EXPECT_EQ(refused.rc, kDamaged) << c.what << " " << cmd[0];
      EXPECT_NE(refused.err.find("ERR_BAD_STORE"), std::string::npos) << c.what << " " << cmd[0] << refused.err;
    }
    EXPECT_EQ(Slurp(img), c.bytes) << c.what;  // left as it was
  }
}

// Streams that pass every layer below them, wrapped into intact images.
TEST_F(Cli, CheckNamesTheDamageInsideIntactWrapping) {
  // A well-formed tree stream whose root is a named node without the key's
  // hash and count records: the module loads it, but it is no registry tree.
  ASSERT_TRUE(SerialInstallHooks([](uint32_t n) { return std::malloc(n); },
                                 [](void* p) -> uint32_t {
                                   // The written return type is needed: from return 1 alone the
                                   // lambda would return int and would not fit a hook returning
                                   // uint32_t. The hooks have to be in place before the tree is
                                   // made below.
                                   std::free(p);
                                   return 1;
                                 }));
  TreeNode* root = TreeCreateNode(nullptr, nullptr, 0x28640000, reinterpret_cast<uintptr_t>("root key"), 0);
  ASSERT_NE(root, nullptr);
  std::string bare(4096, '\0');
  uint32_t total = 0;
  // The tree is written into a fixed buffer of 4096 bytes, and the number of bytes used comes back
  // in total. The buffer is then cut to that length, as the zeros behind it would otherwise become
  // part of the stream.
  SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  ASSERT_TRUE(SerialWriteTree(root, nullptr, &o, bare.data(), static_cast<uint32_t>(bare.size()), &total));
  TreeDeleteNode(root, nullptr);
  bare.resize(total);
  // A header announcing 64 KiB check blocks, then one byte and no more: the
  // first block ends inside the header.
  const std::string cut("\xAD\xAD\x01\x00\x00\x00\x00\x00\x01\x00\x00", 11);

  struct Case {
    const char* what;
    std::string stream;
    std::string layer;
  } cases[] = {
      {"stream shorter than its header and check word", cut, "tree stream at byte 11: the stream ends early"},
  };
  const std::string img = P("wrapped.vreg");
  for (const Case& c : cases) {
    // Image computes fresh outer layers around the bad stream, so only the tree stream can be at
    // fault.
    Spit(img, Rewrap().Image(c.stream));
    Result check = Run({"check", img});
    EXPECT_EQ(check.rc, kDamaged) << c.what << ": " << check.err;
    EXPECT_NE(check.out.find("damaged: " + c.layer), std::string::npos) << c.what << ": " << check.out << check.err;
    Result info = Run({"info", img});
    EXPECT_EQ(info.rc, kDamaged) << c.what << ": " << info.err;
    // info prints the same reason as check, but as an error message on standard error, where check
    // gives it as its result on standard output.
    EXPECT_NE(info.err.find(c.layer), std::string::npos) << c.what << ": " << info.err;
  }
  // The module loads a tree that is not made of key records; so does check,
  // and it says what the registry methods will refuse.
  Spit(img, Rewrap().Image(bare));
  Result check = Run({"check", img});
  // Loading is what decides the exit code. A tree without key records is reported in words only,
  // and info treats it as loadable too.
  EXPECT_EQ(check.rc, kOk) << check.err;
  EXPECT_NE(check.out.find("ok, but not a registry tree: key records: a key without its subkey or value count"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(Run({"info", img}).rc, kOk);
}

// check reads every value as ls does: an image whose tree loads but holds a
// value no command can read (a text stored as null, which no set writes) is
// not called ok.
TEST_F(Cli, CheckFailsAnImageWhoseValuesLsCannotRead) {
  const std::string img = P("null.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", "-c", img, "k", "s", "string", ""}).rc, kOk);
  EXPECT_EQ(Run({"check", img}).out, img + ": ok (2 keys, 1 values)\n");
  // The empty text's length 00 00 becomes FF FF, and the stream's one check
  // word is made again.
  std::string stream = Rewrap().Stream(Slurp(img));
  const size_t at = stream.find(std::string("\x03\x00\x64\x28\x00\x00", 6));
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(stream.size(), size_t{SERIAL_BLOCK_SIZE});
  stream[at + 4] = stream[at + 5] = '\xFF';
  const size_t data_end = stream.size() - SERIAL_CHECK_WORD_SIZE;
  const uint32_t crc = SerialCrcUpdate(static_cast<uint32_t>(data_end - SERIAL_HEADER_SIZE),
                                       stream.data() + SERIAL_HEADER_SIZE, 0xFFFFFFFFu);
  for (size_t i = 0; i < 4; ++i) stream[data_end + i] = static_cast<char>(crc >> (8 * i));
  Spit(img, Rewrap().Image(stream));
  const Result ls = Run({"ls", img, "k"});
  ASSERT_EQ(ls.rc, kFailure) << ls.out;
  const Result check = Run({"check", img});
  EXPECT_EQ(check.rc, kDamaged) << check.out << check.err;
  EXPECT_NE(check.out.find("damaged: values: read value #0 of \\root key\\k"), std::string::npos) << check.out;
  EXPECT_EQ(Run({"info", img}).rc, kDamaged);
}

// check gives the loader's verdict: every golden image that loads passes,
// every refused one is damaged in the layer its name starts with, and the
// message is the loader's reason, not a second parser's.
TEST_F(Cli, CheckAgreesWithTheLoaderOnEveryGoldenImage) {
  // Pairs the start of a golden file's name with the layer check must name. The order matters, as
  // the first match counts: checksum_last_block_missing has to stand before checksum_, or the file
  // would be expected to fail in the checksum layer instead of the tree stream. A new golden file
  // needs a fitting entry here.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"image_", "image header"}, {"empty", "image header"}, {"image_header_only", "filter headers"}, {"base_", "filter headers"},
      {"scramble_", "filter headers"}, {"checksum_bad_magic", "filter headers"},
      {"compress_bad_magic", "filter headers"}, {"checksum_last_block_missing", "tree stream"},
      {"compress_byte_flipped", "tree stream"}, {"compress_no_end_item", "tree stream"},
      {"checksum_", "checksum"}, {"compress_", "compression"}, {"stream_", "tree stream"},
      {"scrambled_", "checksum"}, {"truncated_", "checksum"}};
  // Every golden tree but all_types (own values of every type, which no key
  // has) is a registry tree.
  int refused = 0, loaded = 0;
  for (const char* folder : {"load", "refuse"}) {
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VELREG_GOLDEN_DIR) / folder)) {
      if (e.path().extension() != ".vreg") continue;
      const std::string name = e.path().stem().string();
      Result r = Run({"check", e.path().string()});
      if (std::string(folder) == "load") {
        EXPECT_EQ(r.rc, kOk) << name << ": " << r.out << r.err;
        // Compares two conditions, so it fails both when all_types is taken for a registry tree
        // and when any other golden tree is not.
        EXPECT_EQ(r.out.find("not a registry tree") != std::string::npos, name == "all_types") << r.out;
        ++loaded;
        continue;
      }
      ++refused;
      EXPECT_EQ(r.rc, kDamaged) << name << ": " << r.out << r.err;
      std::string layer;
      for (const auto& [prefix, l] : prefixes) {
        // rfind with position 0 tests whether the name starts with the prefix, and layer.empty()
        // lets the first match stand. compress_no_end_item gets "tree stream" from its own entry,
        // and the later compress_ does not overwrite it.
        if (name.rfind(prefix, 0) == 0 && layer.empty()) layer = l;
      }
      // The specific names come before their families' prefixes above.
      for (const auto& [prefix, l] : prefixes) {
        if (name == prefix) layer = l;
      }
      EXPECT_NE(r.out.find(": damaged: " + layer), std::string::npos) << name << ": " << r.out;
    }
  }
  // With an empty or wrong folder the loops would check nothing and the test would still pass; the
  // two counts rule that out.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(Cli, InfoShowsSizeAndTreeCounts) {
  const std::string img = P("example.vreg");
  ASSERT_EQ(Run({"import", "--create", img, VELREG_EXAMPLE_CONFIG}).rc, kOk);
  Result r = Run({"info", img});
  EXPECT_EQ(r.rc, kOk);
  // Only the label of the image size is checked, since the number depends on how well the data
  // compresses. The tree counts belong to the bundled example and change with it.
  for (const char* part : {"image         ", "tree          6 keys, 19 values, 3 levels"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

TEST_F(Cli, FailedCommandsLeaveTheImageUnchanged) {
  const std::string img = Sample();
  const std::string before = Slurp(img);
  // Valid JSON whose last value the module refuses (a text onto the 32-bit
  // value just written) after the first ones were written into the tree.
  Spit(P("partial.json"),
       R"({"velreg": 1, "root": {"values": [{"name": "a", "type": 4, "value": 1},)"
       R"( {"name": "a", "type": 9, "value": "x"}], "keys": []}})");
  Result r = Run({"import", img, P("partial.json")});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("ERR_BAD_PARAMETER"), std::string::npos) << r.err;
  Spit(P("broken.reg"), "velreg registry export 1\n[root key]\n\"x\"=dword:1\n");
  r = Run({"import", img, P("broken.reg")});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"set", img, "app", "name", "dword", "1"}).rc, kFailure);  // stored type cannot take it
  EXPECT_EQ(Run({"export", img, "app", "-o", P("no/such/dir/out.json")}).rc, 6);  // storage error
  EXPECT_EQ(Slurp(img), before);
}

// export -o replaces its output the way the file store replaces an image:
// the old file's mode is kept, a link is followed, no temporary file stays.
TEST_F(Cli, ExportOutputIsReplacedWholeThroughTheFileStoresRoutine) {
  const std::string img = P("example.vreg");
  ASSERT_EQ(Run({"import", "--create", img, VELREG_EXAMPLE_CONFIG}).rc, kOk);
  const std::string dir = P("out");
  std::filesystem::create_directory(dir);
  const std::string out = dir + "/cfg.json", link = dir + "/link.json";
  Spit(out, "old contents");
  std::filesystem::permissions(out, std::filesystem::perms(0640));
  std::filesystem::create_symlink("cfg.json", link);
  Result r = Run({"export", img, "-o", link});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Slurp(out), Run({"export", img}).out);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all, std::filesystem::perms(0640));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // cfg.json and the link, no temporary left

  // An output that is the image itself, by its name or through a link, is
  // refused: the export would replace the image with its text.
  const std::string image = Slurp(img);
  std::filesystem::create_symlink(img, P("image-link"));
  for (const std::string& to : {img, P("image-link")}) {
    r = Run({"export", img, "-o", to});
    EXPECT_EQ(r.rc, kFailure) << to;
    EXPECT_NE(r.err.find("is the image itself"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(img), image) << to;
  }
}

TEST_F(Cli, HumanOutputEscapesControlsAndQuotesAmbiguousNames) {
  const std::string img = P("a.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  // The empty name is shown as a bare @, so the value really called @ in the next line has to
  // appear in quotes to be told apart. The text holds a newline and a terminal escape sequence,
  // and c1 further down holds a control character beyond ASCII.
  ASSERT_EQ(Run({"set", img, "", "", "string", "line\n\x1b[31mred"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "@", "string", "at"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "two words", "dword", "2"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "c1", "string", "\u0085"}).rc, kOk);
  ASSERT_EQ(Run({"set", "-c", img, "a key", "x", "dword", "1"}).rc, kOk);
  // The longest value name is "two words", 11 characters with its quotes, so the type column
  // starts after 13. The quoted key name is not counted.
  EXPECT_EQ(Run({"ls", img}).out,
            "\"a key\"\\\n"
            "@            string    line\\n\\x1b[31mred\n"
            "\"@\"          string    at\n"
            "\"two words\"  dword     2\n"
            "c1           string    \\u0085\n");
  const Result tree = Run({"tree", img});
  EXPECT_EQ(tree.out.find('\x1b'), std::string::npos);
  EXPECT_NE(tree.out.find("└── \"a key\"\n"), std::string::npos) << tree.out;
  EXPECT_EQ(Run({"get", img, "", ""}).out, "line\\n\\x1b[31mred\n");
}

TEST_F(Cli, GetRawWritesTheStoredBytes) {
  const std::string img = P("a.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "t", "string", "two\nlines\n"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "w", "wstring", "Fenêtre"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "d", "dword", "0x01020304"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "b", "binary", "00ff0a"}).rc, kOk);
  // Raw output adds no newline of its own. Wide text comes out as UTF-8, a dword as its four bytes
  // with the low one first, and a binary value unchanged, including its NUL; the explicit lengths
  // below keep those bytes in the expected strings.
  EXPECT_EQ(Run({"get", "--raw", img, "", "t"}).out, "two\nlines\n");
  EXPECT_EQ(Run({"get", "--raw", img, "", "w"}).out, "Fenêtre");
  EXPECT_EQ(Run({"get", "--raw", img, "", "d"}).out, std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(Run({"get", "--raw", img, "", "b"}).out, std::string("\x00\xff\x0a", 3));
  EXPECT_EQ(Run({"get", "--raw", "--json", img, "", "b"}).rc, kUsage);
}

TEST_F(Cli, JsonOutputsShareTheValueSchemaAndKeepIntegersExact) {
  using nlohmann::json;
  const std::string img = P("a.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", "-c", img, "k", "big", "qword", "18446744073709551615"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "k", "neg", "longlong", "-9007199254740993"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "k", "", "string", "x"}).rc, kOk);
  ASSERT_EQ(Run({"set", "-c", img, "k/sub", "n", "byte", "1"}).rc, kOk);

  Result r = Run({"ls", "--json", img, "k"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  json ls = json::parse(r.out);
  EXPECT_EQ(ls["key"], "k");
  EXPECT_EQ(ls["keys"], json::array({"sub"}));
  ASSERT_EQ(ls["values"].size(), 3u);
  EXPECT_EQ(ls["values"][0]["type_name"], "qword");
  EXPECT_EQ(ls["values"][0]["value"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(ls["values"][1]["value"].get<int64_t>(), -9007199254740993);
  EXPECT_EQ(ls["values"][2]["name"], "");

  // On request the 8-byte integers are strings; narrower ones stay numbers.
  json got = json::parse(Run({"get", "--json", "--qword-strings", img, "k", "big"}).out);
  EXPECT_EQ(got, json::parse(R"({"name": "big", "type": 5, "type_name": "qword", "value": "18446744073709551615"})"));
  got = json::parse(Run({"get", "--json", "--qword-strings", img, "k/sub", "n"}).out);
  EXPECT_EQ(got["value"], 1);
  EXPECT_EQ(json::parse(Run({"ls", "--json", img, "/k/sub/"}).out)["key"], "k\\sub");

  // tree --json is an export document, so it imports back.
  r = Run({"tree", "--json", "--qword-strings", img, "k"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  Spit(P("tree.json"), r.out);
  const std::string back = P("back.vreg");
  ASSERT_EQ(Run({"import", "--create", back, P("tree.json")}).rc, kOk);
  EXPECT_EQ(Run({"diff", img, "--key", "k", back}).rc, kOk);

  ASSERT_EQ(Run({"set", back, "", "big", "qword", "1"}).rc, kOk);
  r = Run({"diff", "--json", img, "--key", "k", back});
  EXPECT_EQ(r.rc, kDiffer);
  EXPECT_EQ(json::parse(r.out)["differences"],
            json::parse(R"([{"change": "changed", "key": "", "value": "big",
                              "a": {"name": "big", "type": 5, "type_name": "qword", "value": 18446744073709551615},
                              "b": {"name": "big", "type": 5, "type_name": "qword", "value": 1}}])"));

  json check = json::parse(Run({"check", "--json", img}).out);
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["keys"], 3);
  json info = json::parse(Run({"info", "--json", img}).out);
  EXPECT_EQ(info["values"], 4);
  EXPECT_GT(info["image_bytes"].get<int>(), 0);
  Spit(P("bad.vreg"), "not an image");
  r = Run({"check", "--json", P("bad.vreg")});
  EXPECT_EQ(r.rc, kDamaged);
  EXPECT_EQ(json::parse(r.out)["ok"], false);
  EXPECT_EQ(json::parse(r.out)["damaged_layer"], "image header");
  EXPECT_EQ(json::parse(r.out)["offset"], 0);
  EXPECT_EQ(json::parse(r.out)["file_offset"], 0);
  // A checksum block's offset maps to its place in the file.
  std::string flipped = Slurp(img);
  flipped[40] ^= 1;
  Spit(P("bad.vreg"), flipped);
  for (const char* cmd : {"check", "info"}) {
    const json j = json::parse(Run({cmd, "--json", P("bad.vreg")}).out);
    EXPECT_EQ(j["damaged_layer"], "checksum") << cmd;
    EXPECT_EQ(j["offset"], 0) << cmd;
    EXPECT_EQ(j["file_offset"], 6 + 8 + 12) << cmd;
  }
}

TEST_F(Cli, JsonImportTakesTypeNamesAndIntegersAsStrings) {
  const std::string img = P("a.vreg");
  // Type names are taken in any case, and numbers given as strings follow the spelling of the
  // command line, so 0x10 becomes 16. The root carries no name here, which an import accepts.
  Spit(P("in.json"), R"({"velreg": 1, "root": {"values": [
      {"name": "q", "type": "QWORD", "value": "18446744073709551615"},
      {"name": "s", "type": "Short", "value": "-5"},
      {"name": "h", "type": "dword", "value": "0x10"},
      {"name": "t", "type": "wstring", "value": "x"}], "keys": []}})");
  Result r = Run({"import", "--create", img, P("in.json")});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"ls", img}).out,
            "q  qword     18446744073709551615\ns  short     -5\nh  dword     16\nt  wstring   x\n");
  Spit(P("bad.json"), R"({"velreg": 1, "root": {"values": [{"name": "q", "type": "quad", "value": 1}]}})");
  r = Run({"import", img, P("bad.json")});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("unknown type 'quad'"), std::string::npos) << r.err;
}

TEST_F(Cli, ApplyRunsAScriptInOneWriteAllOrNothing) {
  const std::string img = Sample();
  // The script mixes a comment, a blank line, a CR LF line end, an empty quoted name and an
  // escape. Its edits build on each other: mkkey makes the target for mv, and copy comes after mv,
  // so backup also receives the moved window as b/c/win.
  const std::string script =
      "# comment\n"
      "\n"
      "set -c \"new key\" \"\" string \"line\\none\"\r\n"
      "mkkey a/b/c\n"
      "mv app/window a/b/c/win\n"
      "copy a backup\n"
      "set --retype app name dword 7\n"
      "rm \"\" top\n";
  Result r = Run({"apply", img, "-"}, script);
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"get", "--raw", img, "new key", ""}).out, "line\none");
  EXPECT_EQ(Run({"get", "-t", img, "backup/b/c/win", "width"}).out, "dword 1280\n");
  EXPECT_EQ(Run({"get", "-t", img, "app", "name"}).out, "dword 7\n");
  // app stays first because its value was only retyped and its window moved away. New keys follow
  // in the order they were made, and top is gone, so no value is listed.
  EXPECT_EQ(Run({"ls", img}).out, "app\\\n\"new key\"\\\na\\\nbackup\\\n");

  // A failing line names its number, and nothing before it is written.
  const std::string before = Slurp(img);
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"mkkey x\nrm nokey\n", "line 2: key 'nokey' not found"},
      {"mkkey x\nset app n nosuchtype 1\n", "line 2: unknown type 'nosuchtype'"},
      {"mkkey x\n\nfrob a\n", "line 3: unknown edit 'frob'"},
      {"set app \"open 1\n", "line 1: a quote \" is not closed"},
      {"mkkey x\nmv a a/inside\n", "line 2: key 'a/inside' lies inside key 'a'"},
      {"mv a backup\n", "line 1: key 'backup' already exists"},
      {"set app name string x\n", "line 1: value 'name' is stored as dword"},
  };
  for (const Case& c : cases) {
    Spit(P("script.txt"), c.script);
    r = Run({"apply", img, P("script.txt")});
    // The code differs with the reason, so only two are ruled out: success, and a usage error, as
    // the command line itself was correct.
    EXPECT_NE(r.rc, kOk) << c.script;
    EXPECT_NE(r.rc, kUsage) << c.script;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << ": " << r.err;
    EXPECT_EQ(Slurp(img), before) << c.script;
  }
}

TEST_F(Cli, MkkeyMvAndFind) {
  const std::string img = Sample();
  // Several keys can be given at once, and the missing parents of deep/er/key are made on the way.
  ASSERT_EQ(Run({"mkkey", img, "empty", "deep/er/key"}).rc, kOk);
  ASSERT_EQ(Run({"mkkey", img, "empty"}).rc, kOk);  // existing keys are kept
  EXPECT_EQ(Run({"ls", img, "deep/er"}).out, "key\\\n");
  ASSERT_EQ(Run({"mv", img, "app", "deep/app"}).rc, kOk);
  EXPECT_EQ(Run({"get", img, "deep/app/window", "width"}).out, "1280\n");
  EXPECT_EQ(Run({"ls", img, "app"}).rc, kNotFound);
  EXPECT_EQ(Run({"mv", img, "nokey", "x"}).rc, kNotFound);
  // Two different refusals: a key cannot move into its own subtree, and an existing target is not
  // merged or replaced. The root cannot be moved at all, which counts as a usage error.
  EXPECT_EQ(Run({"mv", img, "deep", "deep/er/x"}).rc, kFailure);
  EXPECT_EQ(Run({"mv", img, "deep/app", "empty"}).rc, kFailure);
  EXPECT_EQ(Run({"mv", img, "", "x"}).rc, kUsage);

  // Substring over key names, value names and texts; paths from the root.
  EXPECT_EQ(Run({"find", img, "win"}).out, "\\deep\\app\\window\n");
  EXPECT_EQ(Run({"find", img, "ENÊ", "-i"}).rc, kNotFound);  // case folding is ASCII only
  EXPECT_EQ(Run({"find", img, "fen", "-i"}).out, "\\deep\\app\\window: title\n");
  // A glob has to match the whole name: t* finds top and title. The options --names, --texts and
  // --keys each limit what is searched, so de* with --texts finds the text demo but not the key
  // deep.
  EXPECT_EQ(Run({"find", img, "t*", "--glob", "--names"}).out, "\\: top\n\\deep\\app\\window: title\n");
  EXPECT_EQ(Run({"find", img, "de*", "--glob", "--texts"}).out, "\\deep\\app: name\n");
  // The search covers what lies below the start key and not the key itself: er contains an e too
  // but is not reported. Paths are still shown from the root.
  EXPECT_EQ(Run({"find", img, "e", "--keys", "--key", "deep/er"}).out, "\\deep\\er\\key\n");
  EXPECT_EQ(Run({"find", img, "nothing-like-it"}).rc, kNotFound);
  const auto j = nlohmann::json::parse(Run({"find", "--json", img, "width"}).out);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"matches": [{"key": "deep\\app\\window", "value": "width", "matched": "name"}]})"));
}

TEST_F(Cli, ValuesAreRenamedAndRetypedInTheirPlace) {
  const std::string img = Sample();
  ASSERT_EQ(Run({"set", img, "app", "port", "word", "8443"}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "app", "last", "byte", "1"}).rc, kOk);
  ASSERT_EQ(Run({"mv", img, "app", "name", "title"}).rc, kOk);
  ASSERT_EQ(Run({"set", "--retype", img, "app", "port", "string", "8443"}).rc, kOk);
  EXPECT_EQ(Run({"ls", img, "app"}).out,
            "window\\\ntitle  string    demo\nport   string    8443\nlast   byte      1\n");
  EXPECT_EQ(Run({"mv", img, "app", "nope", "x"}).rc, kNotFound);
  EXPECT_EQ(Run({"mv", img, "app", "title", "last"}).rc, kFailure);  // the new name is taken
  EXPECT_EQ(Run({"mv", img, "app"}).rc, kUsage);
  ASSERT_EQ(Run({"apply", img, "-"}, "mv app title name\nset --retype app last dword 2\n").rc, kOk);
  EXPECT_EQ(Run({"ls", img, "app"}).out,
            "window\\\nname  string    demo\nport  string    8443\nlast  dword     2\n");
}

TEST_F(Cli, ImportReplaceMakesTheKeyExactlyTheInput) {
  const std::string img = Sample();
  Spit(P("in.reg"), "velreg registry export 1\n[root key\\app]\n\"name\"=\"new\"\n[root key\\app\\fresh]\n");
  ASSERT_EQ(Run({"import", img, P("in.reg")}).rc, kOk);  // merging keeps window
  // name was overwritten in its place, window was left alone and fresh was added after it. With
  // --replace below, everything that the input does not mention disappears from app.
  EXPECT_EQ(Run({"ls", img, "app"}).out, "window\\\nfresh\\\nname  string    new\n");
  Spit(P("in.json"), R"({"velreg": 1, "root": {"values": [{"name": "only", "type": "dword", "value": 1}],
                         "keys": [{"name": "k", "values": [], "keys": []}]}})");
  Result r = Run({"import", "--replace", "--at", "app", img, P("in.json")});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"ls", img, "app"}).out, "k\\\nonly  dword     1\n");
  EXPECT_EQ(Run({"get", img, "", "top"}).out, "-7\n");  // outside --at nothing changes
}

TEST_F(Cli, SetTakesValuesFromFilesAndChangesTypesOnRequest) {
  const std::string img = Sample();
  std::string blob(40000, '\0');
  // Multiplying by an odd number runs through all 256 byte values, so the block holds NULs,
  // newlines and bytes above 0x7F. Its 40,000 bytes stay below the limit of 65,535 for one value.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 + 3);
  Spit(P("blob.bin"), blob);
  ASSERT_EQ(Run({"set", img, "app", "blob", "binary", "--from-file", P("blob.bin")}).rc, kOk);
  EXPECT_EQ(Run({"get", "--raw", img, "app", "blob"}).out, blob);
  // Text from a file is kept whole, including its last newline, while white space around a number
  // is ignored, as the 42 below shows.
  ASSERT_EQ(Run({"set", img, "app", "text", "string", "--from-file", "-"}, "two\nlines\n").rc, kOk);
  EXPECT_EQ(Run({"get", "--raw", img, "app", "text"}).out, "two\nlines\n");
  ASSERT_EQ(Run({"set", img, "app", "n", "dword", "--from-file", "-"}, " 42\n").rc, kOk);
  EXPECT_EQ(Run({"get", img, "app", "n"}).out, "42\n");
  // The value must come from exactly one place: giving both an argument and a file is refused, and
  // so is giving neither.
  EXPECT_EQ(Run({"set", img, "app", "n", "dword", "1", "--from-file", "-"}).rc, kUsage);
  EXPECT_EQ(Run({"set", img, "app", "n", "dword"}).rc, kUsage);

  // Another type is refused with a hint, or replaced with --retype.
  Result r = Run({"set", img, "app", "name", "dword", "5"});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("--retype"), std::string::npos) << r.err;
  ASSERT_EQ(Run({"set", "--retype", img, "app", "name", "dword", "5"}).rc, kOk);
  EXPECT_EQ(Run({"get", "-t", img, "app", "name"}).out, "dword 5\n");
}

// Written by hand after the format's published description: what the
// registry editor exports for a user key and a machine key.
const char kWindows5[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; settings of the demo application\n"
    "[HKEY_CURRENT_USER\\Software\\Demo]\n"
    "@=\"default text\"\n"
    "\"Title\"=\"Fenêtre \\\"quoted\\\" C:\\\\path\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Small\"=dword:2A\n"
    "\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
    "  17,18,19,1a,1b\n"
    "\"Order\"=hex(5):00,00,01,00\n"
    "\"Units\"=hex(1):41,00,e9,00,00,00\n"
    "\"Three\"=hex(3):ff\n"
    "\"Gone\"=dword:00000001\n"
    "\"Gone\"=-\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Demo\\Sub Key]\n"
    "\"Empty\"=\"\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Demo\\Old]\n"
    "\"x\"=dword:00000001\n"
    "\n"
    "[-HKEY_CURRENT_USER\\Software\\Demo\\Old]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Demo]\n"
    "\"Machine\"=dword:00000001\n"
    "\n";

TEST_F(Cli, WindowsRegistryFilesImportAndExportBack) {
  const std::string img = P("win.vreg");
  Spit(P("demo.reg"), WindowsFile(kWindows5));
  // A file that spans hives needs each of them mapped.
  Result r = Run({"import", "--create", img, P("demo.reg")});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("line 4: hive HKEY_CURRENT_USER is not mapped"), std::string::npos) << r.err;
  r = Run({"import", "--create", img, P("demo.reg"), "--strip-hive"});
  EXPECT_NE(r.err.find("line 26: the file spans hives"), std::string::npos) << r.err;
  r = Run({"import", "--create", img, P("demo.reg"), "--hive", "hkcu=user", "--hive", "HKEY_LOCAL_MACHINE=machine"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_FALSE(fs::exists(P("win.vreg.tmp")));

  EXPECT_EQ(Run({"ls", img, "user/Software/Demo"}).out,
            "\"Sub Key\"\\\n"
            "@                wstring   default text\n"
            "Title            wstring   Fenêtre \"quoted\" C:\\path\n"
            "Count            dword     42\n"
            "Small            dword     42\n"
            "Big              qword     18446744073709551615\n"
            "Blob             binary    000102030405060708090a0b0c0d0e0f101112131415161718191a1b\n"
            "Order            dword     256\n"
            "Units            wstring   Aé\n"
            "Three            binary    ff\n"
            "(windows-types)  string    {\"Order\":5}\n");
  EXPECT_EQ(Run({"get", "-t", img, "user/Software/Demo/Sub Key", "Empty"}).out, "wstring \n");
  EXPECT_EQ(Run({"get", img, "machine/SOFTWARE/Demo", "Machine"}).out, "1\n");

  // Exported back: a 5.00 file in UTF-16LE with CR LF.
  ASSERT_EQ(Run({"set", img, "user/Software/Demo", "Lines", "string", "a\nb"}).rc, kOk);
  r = Run({"export", img, "user/Software/Demo", "--format", "REGEDIT", "--windows-key",
           "HKEY_CURRENT_USER\\Software\\Demo", "-o", P("back.reg")});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(FromWindowsFile(Slurp(P("back.reg"))),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Demo]\n"
            "@=\"default text\"\n"
            "\"Title\"=\"Fenêtre \\\"quoted\\\" C:\\\\path\"\n"
            "\"Count\"=dword:0000002a\n"
            "\"Small\"=dword:0000002a\n"
            "\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff\n"
            "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
            "  16,17,18,19,1a,1b\n"
            "\"Order\"=hex(5):00,00,01,00\n"
            "\"Units\"=\"Aé\"\n"
            "\"Three\"=hex:ff\n"
            "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Demo\\Sub Key]\n"
            "\"Empty\"=\"\"\n"
            "\n");
  // ... and read again into the same tree (the 8-bit text comes back wide).
  const std::string again = P("again.vreg");
  r = Run({"import", "--create", again, P("back.reg"), "--strip-hive"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  ASSERT_EQ(Run({"set", "--retype", img, "user/Software/Demo", "Lines", "wstring", "a\nb"}).rc, kOk);
  r = Run({"diff", img, "--key", "user/Software/Demo", again, "--key", "Software/Demo"});
  EXPECT_EQ(r.rc, kOk) << r.out;
}

// A file as the registry editor exports one: UTF-16LE with its byte-order
// mark, CR LF, three hives, every value type, empty values, a '/' in a key
// name. It goes back to the same file, apart from ordering and wrapping.
std::string NormalisedRegedit(const std::string& file_bytes) {
  std::string text = FromWindowsFile(file_bytes);
  // Lines continued with a trailing backslash joined again.
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      continue;
    }
    joined.push_back(text[i]);
  }
  // Each key block with its lines sorted, the blocks sorted.
  std::vector<std::string> blocks;
  std::vector<std::string> lines;
  auto close = [&] {
    if (lines.empty()) return;
    std::sort(lines.begin() + 1, lines.end());
    std::string b;
    for (const auto& l : lines) b += l + "\n";
    blocks.push_back(b);
    lines.clear();
  };
  std::istringstream in(joined);
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    if (l[0] == '[') close();
    lines.push_back(l);
  }
  close();
  std::sort(blocks.begin(), blocks.end());
  std::string out;
  for (const auto& b : blocks) out += b + "\n";
  return out;
}

TEST_F(Cli, EveryWindowsTypeGoesBackAsItCame) {
  const std::string fixture = std::string(VELREG_SOURCE_DIR) + "/tests/tools/data/every_windows_type.reg";
  const std::string img = P("win.vreg");
  Result r = Run({"import", "--create", img, fixture, "--hive", "HKCU=user", "--hive", "HKLM=machine", "--hive",
                  "HKCR=classes"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  // Each value reads as what it is; the Windows types are listed beside them.
  const std::string key = "user/Software/Harbour";
  struct Shown {
    const char* name;
    const char* typed;
  } shown[] = {
      {"Path", "wstring %APPDATA%\\Harbour"}, {"Servers", "wstring alpha\\nbeta"},
      {"Order", "dword 256"},                 {"Empty", "wstring "},
      {"NoBlob", "binary "},                  {"Unterminated", "binary 41004200"},
      {"Numbered", "binary deadbeef"},
  };
  for (const Shown& v : shown) EXPECT_EQ(Run({"get", "-t", img, key, v.name}).out, v.typed + std::string("\n"));
  EXPECT_EQ(Run({"get", "--raw", img, key, "Servers"}).out, "alpha\nbeta");
  const std::string types = Run({"get", img, key, "(windows-types)"}).out;
  EXPECT_NE(types.find("\"Path\":2"), std::string::npos) << types;
  EXPECT_NE(types.find("\"Nothing\":0"), std::string::npos) << types;
  // A key name with '/' is addressed with the %2F it is kept as.
  EXPECT_EQ(Run({"get", img, "classes/MIME/Database/Content Type/text%2Fhtml", "Extension"}).out, ".htm\n");

  r = Run({"export", img, "--format", "regedit", "--hive", "HKCU=user", "--hive", "hklm=machine", "--hive",
           "HKEY_CLASSES_ROOT=classes", "-o", P("back.reg")});
  ASSERT_EQ(r.rc, kOk) << r.err;
  const std::string back = Slurp(P("back.reg"));
  ASSERT_EQ(back.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(NormalisedRegedit(back), NormalisedRegedit(Slurp(fixture)));

  // An edit through velreg keeps the Windows type; a retype to a type the
  // entry does not fit writes the value as its own type.
  ASSERT_EQ(Run({"set", img, key, "Path", "wstring", "%TEMP%"}).rc, kOk);
  ASSERT_EQ(Run({"set", "--retype", img, key, "Order", "qword", "7"}).rc, kOk);
  r = Run({"export", img, key, "--format", "regedit", "--windows-key", "HKEY_CURRENT_USER\\Software\\Harbour"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  const std::string text = FromWindowsFile(r.out);
  EXPECT_NE(text.find("\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Order\"=hex(b):07,00,00,00,00,00,00,00\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("windows-types"), std::string::npos) << text;

  // A later file that gives a value a plain type drops its entry, and the
  // list goes with its last entry.
  Spit(P("later.reg"), WindowsFile("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\x]\n"
                                   "\"e\"=hex(2):41,00,00,00\n\"m\"=hex(7):41,00,00,00,00,00\n"));
  ASSERT_EQ(Run({"import", img, P("later.reg"), "--hive", "HKCU=later"}).rc, kOk);
  EXPECT_EQ(Run({"get", img, "later/x", "(windows-types)"}).out, "{\"e\":2,\"m\":7}\n");
  Spit(P("later.reg"), WindowsFile("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\x]\n"
                                   "\"e\"=\"plain\"\n\"m\"=-\n"));
  ASSERT_EQ(Run({"import", img, P("later.reg"), "--hive", "HKCU=later"}).rc, kOk);
  EXPECT_EQ(Run({"ls", img, "later/x"}).out, "e  wstring   plain\n");
}

// A value's Windows type goes with the value: a renamed value keeps it,
// and a deleted value takes it along, so a new value of that name is
// written as its own type.
TEST_F(Cli, RenamesAndDeletionsKeepTheWindowsTypeListInStep) {
  const std::string img = P("types.vreg");
  Spit(P("in.reg"), WindowsFile("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\x]\n"
                                "\"e\"=hex(2):41,00,00,00\n\"m\"=hex(7):41,00,00,00,00,00\n"
                                "\"n\"=hex(0):01\n"));
  ASSERT_EQ(Run({"import", "--create", img, P("in.reg"), "--hive", "HKCU="}).rc, kOk);
  ASSERT_EQ(Run({"mv", img, "x", "e", "renamed"}).rc, kOk);
  ASSERT_EQ(Run({"rm", img, "x", "m"}).rc, kOk);
  ASSERT_EQ(Run({"apply", img, "-"}, "rm x n\nset x m wstring plain\nset x e wstring new\n").rc, kOk);
  EXPECT_EQ(Run({"get", img, "x", "(windows-types)"}).out, "{\"renamed\":2}\n");
  const Result r = Run({"export", img, "x", "--format", "regedit", "--windows-key", "HKEY_CURRENT_USER\\x"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  const std::string text = FromWindowsFile(r.out);
  for (const char* line : {"\"renamed\"=hex(2):41,00,00,00\n", "\"m\"=\"plain\"\n", "\"e\"=\"new\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The list goes with its last entry.
  ASSERT_EQ(Run({"rm", img, "x", "renamed"}).rc, kOk);
  EXPECT_EQ(Run({"get", img, "x", "(windows-types)"}).rc, kNotFound);
}

TEST_F(Cli, RegeditImportNamesEveryRefusedLineAndAppliesDeletions) {
  const std::string img = Sample();
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"REGEDIT4\n[HKU\\x]\n\"d\"=dword:123456789\n", "line 3: dword: needs 1 to 8 hex digits"},
      {"REGEDIT4\n[SOFTWARE\\x]\n", "line 2: key [SOFTWARE\\x] does not start with a hive"},
      {"REGEDIT4\n[HKU\\x]\n\"(windows-types)\"=\"a\"\n", "line 3: the value name '(windows-types)'"},
      {"REGEDIT5\n", "line 1: the first line must be"},
  };
  for (const Case& c : cases) {
    Spit(P("in.reg"), c.text);
    const Result r = Run({"import", img, P("in.reg"), "--format", "regedit", "--hive", "HKU=w"});
    EXPECT_EQ(r.rc, kFailure) << c.text;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << r.err;
  }
  // Every refused line in one run, an unmapped hive once; nothing imported.
  Spit(P("in.reg"),
       "REGEDIT4\n[HKU\\x]\n\"a\"=dword:1\n\"b\"=dword:xyz\n\"c\"=hex:zz\n[HKLM\\y]\n\"d\"=dword:1\n[HKLM\\z]\n"
       "[HKU\\x]\n\"e\"=\"open\n");
  Result r = Run({"import", img, P("in.reg"), "--hive", "HKU=w"});
  EXPECT_EQ(r.rc, kFailure);
  for (const char* m : {"4 lines refused", "line 4: dword:", "line 5: ", "line 6: hive HKEY_LOCAL_MACHINE is not mapped",
                        "line 10: a text has no closing quote"})
    EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
  EXPECT_EQ(r.err.find("line 8"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"ls", img, "w"}).rc, kNotFound);

  // REGEDIT4: 8-bit texts (Latin-1 when not UTF-8); plain velreg values on
  // request, without a type list; deletions of keys and values.
  Spit(P("in.reg"),
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\app]\r\n\"latin\"=\"caf\xe9\"\r\n\"name\"=-\r\n"
       "\"e\"=hex(2):25,50,41,54,48,25,00\r\n[-HKEY_CURRENT_USER\\app\\window]\r\n");
  r = Run({"import", img, P("in.reg"), "--strip-hive", "--keep-unmappable"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_NE(r.err.find("1 value without a velreg type kept as byte blocks"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"ls", img, "app"}).out, "latin  wstring   café\ne      binary    25504154482500\n");
  // Without it, an 8-bit expandable text reads as its text.
  r = Run({"import", img, P("in.reg"), "--strip-hive", "--at", "typed"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"get", "-t", img, "typed/app", "e"}).out, "wstring %PATH%\n");

  // Export refuses types the registry editor has no type for, every one by
  // name.
  ASSERT_EQ(Run({"set", img, "app", "small", "byte", "1"}).rc, kOk);
  r = Run({"export", img, "", "--format", "regedit"});
  EXPECT_EQ(r.rc, kFailure);
  EXPECT_NE(r.err.find("values have no registry editor form"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("value 'top' has type short"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("value 'small' has type byte"), std::string::npos) << r.err;
  r = Run({"export", img, "", "--format", "regedit", "--keep-unmappable"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_NE(FromWindowsFile(r.out).find("[HKEY_CURRENT_USER\\Software\\velreg]\n\"top\"=hex:f9,ff\n"),
            std::string::npos);
  EXPECT_EQ(Run({"export", img, "", "--format", "regedit", "--hive", "HKCU=nowhere"}).rc, kNotFound);
  EXPECT_EQ(Run({"export", img, "", "--format", "regedit", "--hive", "HKXX=app"}).rc, kUsage);
}

TEST_F(Cli, ArgumentsTakeTheirUsualSpellings) {
  const std::string img = P("a.vreg");
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  // For the character types a single character means its code: A is 65. A digit would be read as a
  // number, so '7' in quotes is needed to get 55, while -3 is taken as the number itself.
  struct Case {
    const char* type;
    const char* text;
    const char* shown;
  } cases[] = {
      {"DWORD", "42", "42"},  {"Bool", "TRUE", "true"}, {"bool", "0", "false"}, {"char", "A", "65"},
      {"char", "'7'", "55"},  {"char", "-3", "-3"},     {"wchar", "\u00e9", "233"}, {"wchar", "0x41", "65"},
      {"sTrInG", "x", "x"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run({"set", img, "", "v", c.type, c.text}).rc, kOk) << c.type << " " << c.text;
    EXPECT_EQ(Run({"get", img, "", "v"}).out, std::string(c.shown) + "\n") << c.type << " " << c.text;
    // The next case uses the same name with another type, which set would refuse while the old
    // value is there.
    ASSERT_EQ(Run({"rm", img, "", "v"}).rc, kOk);
  }
  EXPECT_EQ(Run({"export", img, "--format", "JSON"}).rc, kOk);
  EXPECT_EQ(Run({"export", img, "--format", "Reg"}).rc, kOk);

  // diff names keys explicitly; nothing depends on what files exist.
  const std::string b = P("b.vreg");
  ASSERT_EQ(Run({"set", "-c", img, "k", "x", "dword", "1"}).rc, kOk);
  ASSERT_EQ(Run({"create", b}).rc, kOk);
  ASSERT_EQ(Run({"set", b, "", "x", "dword", "1"}).rc, kOk);
  // --key belongs to the image before it, so here k of the first image is compared with the root
  // of the second. An empty --key= stands for the root, and the form with four plain arguments
  // pairs each image with its key.
  EXPECT_EQ(Run({"diff", img, "--key", "k", b}).rc, kOk);
  EXPECT_EQ(Run({"diff", img, "-k", "k", b, "--key="}).rc, kOk);
  EXPECT_EQ(Run({"diff", b, img, "--key", "k"}).rc, kOk);
  EXPECT_EQ(Run({"diff", img, b}).rc, kDiffer);
  EXPECT_EQ(Run({"diff", img, "k", b, ""}).rc, kOk);
  // A file named like the key changes nothing.
  Spit(P("k"), "");
  // The tool runs in the directory that holds this file, so a guess based on existing files would
  // take the argument k for a path.
  EXPECT_EQ(Run({"diff", img, "--key", "k", b}).rc, kOk);
}

TEST_F(Cli, UsageErrorsAndHelp) {
  const std::string img = Sample();
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{}, kUsage},
      {{"frobnicate"}, kUsage},
      {{"get", img, "app"}, kUsage},
      {{"set", img, "app", "n", "nosuchtype", "1"}, kUsage},
      {{"set", img, "app", "n", "16", "1"}, kUsage},
      {{"set", img, "app", "n", "byte", "256"}, kUsage},
      {{"set", img, "app", "n", "binary", "xyz"}, kUsage},
      {{"export", img, "--format", "xml"}, kUsage},
      {{"diff", img}, kUsage},
      {{"diff", img, "app", img}, kUsage},  // a key or a file? named by --key instead
      {{"diff", img, "--key"}, kUsage},
      {{"diff", "--key", "app", img, img}, kUsage},
      {{"set", img, "app", "n", "bool", "65"}, kUsage},
      {{"set", img, "app", "n", "char", "AB"}, kUsage},
      {{"set", img, "app", "n", "char", "\u20ac"}, kUsage},
      {{"ls", P("missing.vreg")}, kNotFound},
      {{"import", P("missing.vreg"), VELREG_EXAMPLE_CONFIG}, kNotFound},
      {{"import", img, P("missing.json")}, kNotFound},
      {{"get", img, "app", "missing"}, kNotFound},
      {{"create", img}, kFailure},
      {{"import", img, "/dev/null"}, kFailure},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.rc, c.rc) << (c.args.empty() ? "(none)" : c.args[0]) << " " << r.err;
    // Failures that reached the module name its result code; usage errors
    // did not reach it and carry none.
    EXPECT_EQ(r.err.find(" (0x8") != std::string::npos, c.rc != kUsage)
        << (c.args.empty() ? "(none)" : c.args[0]) << ": " << r.err;
  }
  // Unknown words are named as given.
  EXPECT_NE(Run({"frobnicate", img}).err.find("unknown command 'frobnicate'"), std::string::npos);
  // The unknown option stands before the command, after it, at the end and between two images;
  // each place must give the same message.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--frob", "ls", img}, {"ls", "--frob"},
                                                                {"ls", img, "--frob"}, {"diff", img, "--frob", img}}) {
    Result r = Run(args);
    EXPECT_EQ(r.rc, kUsage) << args[0];
    EXPECT_NE(r.err.find("unknown option '--frob'"), std::string::npos) << r.err;
  }
  for (const char* v : {"-V", "--version"}) {
    Result r = Run({v});
    EXPECT_EQ(r.rc, kOk);
    EXPECT_EQ(r.out.rfind("velreg ", 0), 0u) << r.out;
  }
  // A number out of range is named as the user wrote it.
  EXPECT_NE(Run({"set", img, "app", "n", "word", "-1"}).err.find("-1 does not fit type word"), std::string::npos);
  Result help = Run({"--help"});
  EXPECT_EQ(help.rc, kOk);
  EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
  for (const char* cmd : {"create", "ls", "tree", "get", "find", "set", "rm", "mkkey", "mv", "copy", "apply", "diff", "export", "import", "check",
                          "info"}) {
    Result h = Run({cmd, "--help"});
    EXPECT_EQ(h.rc, kOk) << cmd;
    EXPECT_NE(h.out.find(std::string("velreg ") + cmd), std::string::npos) << cmd << h.out;
  }
}

}  // namespace

namespace {

// The stream of a chain of `depth` nested nodes, each holding one 16-byte
// array element stored with growth step 0xFFFF: read by that step, every
// node would take 1 MiB.
std::string NestedGrowthStream(size_t depth) {
  // malloc(0) may return null, which cannot be told from a lack of memory, so at least one byte is
  // requested.
  SerialInstallHooks([](uint32_t n) { return std::malloc(n != 0 ? n : 1); },
                     [](void* p) -> uint32_t {
                       std::free(p);
                       return 1;
                     });
  TreeNode* root = TreeCreateNode(nullptr, nullptr, 0x28640000, reinterpret_cast<uintptr_t>("root key"), 0);
  TreeNode* n = root;
  const uint8_t element[16] = {1, 2, 3};
  for (size_t i = 0; i < depth && n != nullptr; ++i) {
    TreeProp* a = TreeAddProp(n, nullptr, PID_ARRAY | (uint32_t{PT_OWORD13} << PID_TYPE_SHIFT) | 0x640002, 0, 0);
    // On failure the loop stops and a shorter chain is written, so callers should check the size
    // of what they get where the depth matters.
    if (a == nullptr || TreeInsertElements(a, TREE_APPEND, element, sizeof element) == 0) break;
    // Set only after the element is in, so that building the tree here does not itself allocate by
    // this step. 0xFFFF elements of 16 bytes are 1,048,560 bytes, just under 1 MiB, for each node.
    a->v.array.grow_by = 0xFFFF;
    // The new node becomes the parent in the next round, which makes a chain instead of a row of
    // siblings. A failed creation gives null and ends the loop.
    n = TreeCreateNode(n, nullptr, 0x28640001, reinterpret_cast<uintptr_t>("k"), 0);
  }
  std::string out(1u << 24, '\0');
  uint32_t total = 0;
  SerialOptions o = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  const bool ok = SerialWriteTree(root, nullptr, &o, out.data(), static_cast<uint32_t>(out.size()), &total);
  TreeDeleteNode(root, nullptr);
  // A failed write gives an empty string, which a caller can test for.
  out.resize(ok ? total : 0);
  return out;
}

// A tree stream of a root node holding `arrays` packed boolean arrays of
// 65,535 elements, written byte by byte: 8,200 stream bytes per array, which
// the loader holds as 65,535 four-byte elements (32 bytes per decoded byte).
std::string PackedBoolStream(uint32_t arrays) {
  std::string data;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(v >> (8 * i)));
  };
  data.push_back('\0');  // root flags: own id alone, no children
  put32(0x28640000);
  const std::string bits(8192, '\xFF');
  for (uint32_t i = 0; i < arrays; ++i) {
    put32(PID_ARRAY | (uint32_t{PT_BOOL} << PID_TYPE_SHIFT) | (0x640000 + i));
    data += std::string("\xFF\xFF\xFF\xFF", 4);  // 65,535 elements, growth step 0xFFFF
    data += bits;
  }
  put32(0x09000001);  // PID_SELF
  // The header, then a check word behind every block of SERIAL_BLOCK_SIZE
  // data bytes (the header counts toward the first, its CRC starts after).
  std::string out("\xAD\xAD\x01\x00\x00\x00\xFC\x03\x00\x00", SERIAL_HEADER_SIZE);
  size_t at = 0, room = SERIAL_BLOCK_SIZE - SERIAL_HEADER_SIZE;
  while (at < data.size()) {
    const size_t n = std::min(room, data.size() - at);
    out.append(data, at, n);
    const uint32_t crc = SerialCrcUpdate(static_cast<uint32_t>(n), data.data() + at, 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
    at += n;
    room = SERIAL_BLOCK_SIZE;
  }
  return out;
}

}  // namespace

// A small image claiming 3,000 growth steps of 0xFFFF loads within a memory
// limit far below the 3 GB those steps would reserve.
// The man page, the command reference (docs/commands.md) and the bash completion are
// written by hand; a command or global option added to the tool without them
// is caught here, by reading the names from the tool's own --help.
TEST_F(Cli, EveryCommandAndGlobalOptionIsDocumented) {
  const Result help = Run({"--help"});
  ASSERT_EQ(help.rc, kOk);
  std::vector<std::string> commands, options;
  bool in_commands = false;
  size_t pos = 0;
  while (pos < help.out.size()) {
    size_t end = help.out.find('\n', pos);
    if (end == std::string::npos) end = help.out.size();
    const std::string line = help.out.substr(pos, end - pos);
    pos = end + 1;
    if (line == "Subcommands:") { in_commands = true; continue; }
    if (line.empty()) { in_commands = false; continue; }
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
    const std::string word = line.substr(2, line.find_first_of(" ,", 2) - 2);
    if (in_commands) {
      commands.push_back(word);
    } else if (word.rfind("--", 0) == 0 && word != "--help") {
      options.push_back(word);
    } else if (word == "-h" || word == "-V") {
      // -h,--help and -V,--version: their long names follow the comma.
      const std::string rest = line.substr(2 + word.size() + 1);
      const std::string name = rest.substr(0, rest.find(' '));
      if (name != "--help") options.push_back(name);
    }
  }
  ASSERT_GE(commands.size(), 17u) << help.out;
  ASSERT_FALSE(options.empty()) << help.out;

  const std::string src = VELREG_SOURCE_DIR;
  const std::string man = Slurp(src + "/docs/velreg.1");
  const std::string reference = Slurp(src + "/docs/commands.md");
  const std::string completion = Slurp(src + "/packaging/velreg.bash-completion");
  const size_t list_at = completion.find("local commands=\"");
  ASSERT_NE(list_at, std::string::npos);
  const std::string completion_commands =
      " " + completion.substr(list_at + 16, completion.find('"', list_at + 16) - list_at - 16) + " ";
  auto roff = [](const std::string& s) {
    std::string r;
    for (char c : s) r += c == '-' ? std::string("\\-") : std::string(1, c);
    return r;
  };
  for (const std::string& c : commands) {
    EXPECT_NE(man.find("\n.TP\n\\fB" + c + "\\fR"), std::string::npos) << "man page lacks " << c;
    EXPECT_NE(reference.find("| `" + c + " "), std::string::npos) << "docs/commands.md lacks " << c;
    EXPECT_NE(completion_commands.find(" " + c + " "), std::string::npos) << "completion lacks " << c;
  }
  for (const std::string& o : options) {
    EXPECT_NE(man.find("\\fB" + roff(o) + "\\fR"), std::string::npos) << "man page lacks " << o;
    EXPECT_NE(reference.find(o), std::string::npos) << "docs/commands.md lacks " << o;
    EXPECT_NE(completion.find(o), std::string::npos) << "completion lacks " << o;
  }
  // Every option of every command, in the man page and in the command's
  // completion list.
  for (const std::string& c : commands) {
    const Result h = Run({c, "--help"});
    // The completion's line "    ls|tree) opts="..." ;;" that names the command.
    std::string offered = " ";
    for (size_t at = 0; (at = completion.find(") opts=\"", at)) != std::string::npos; at += 8) {
      const size_t start = completion.rfind('\n', at) + 1;
      const std::string labels = "|" + completion.substr(start, at - start) + "|";
      if (labels.find("|" + c + "|") == std::string::npos && labels.find(" " + c + "|") == std::string::npos) continue;
      const size_t q = at + 8;
      offered += completion.substr(q, completion.find('"', q) - q) + " ";
    }
    for (size_t p = 0; (p = h.out.find("\n  ", p)) != std::string::npos;) {
      p += 3;
      const std::string line = h.out.substr(p, h.out.find('\n', p) - p);
      const std::string names = line.substr(0, line.find("  "));  // "-t,--type" or "--json"
      for (size_t d = names.find("--"); d != std::string::npos; d = names.find("--", d + 2)) {
        const std::string o = names.substr(d, names.find_first_of(" ,", d) - d);
        if (o == "--help") continue;
        EXPECT_NE(man.find("\\fB" + roff(o) + "\\fR"), std::string::npos) << "man page lacks " << c << " " << o;
        EXPECT_NE(offered.find(" " + o + " "), std::string::npos) << "completion lacks " << c << " " << o;
      }
    }
  }
  // The types by name, and every line form of apply scripts as the tool's
  // help gives it.
  for (const velreg::TypeInfo& t : velreg::AllTypes()) {
    if (!t.writable) continue;
    EXPECT_NE(man.find("\\fB" + std::string(t.name) + "\\fR"), std::string::npos) << t.name;
  }
  const size_t section = man.find("\n.SH APPLY SCRIPTS\n");
  ASSERT_NE(section, std::string::npos);
  const std::string raw_apply = man.substr(section, man.find("\n.SH ", section + 1) - section);
  std::string man_apply;  // the section without font changes and escapes
  for (size_t i = 0; i < raw_apply.size(); ++i) {
    if (raw_apply[i] == '\\' && i + 1 < raw_apply.size() && raw_apply[i + 1] == 'f') i += 2;
    else if (raw_apply[i] != '\\') man_apply += raw_apply[i];
  }
  const std::string apply_help = Run({"apply", "--help"}).out;
  const size_t lines_at = apply_help.find("Lines: ");
  ASSERT_NE(lines_at, std::string::npos) << apply_help;
  const std::string forms = apply_help.substr(lines_at + 7, apply_help.find('\n', lines_at) - lines_at - 7) + " | ";
  for (size_t from = 0, bar; (bar = forms.find(" | ", from)) != std::string::npos; from = bar + 3) {
    const std::string form = forms.substr(from, bar - from);
    EXPECT_NE(man_apply.find("\n" + form + "\n"), std::string::npos) << "man page lacks the apply line " << form;
  }
}

TEST_F(Cli, CompletionOffersTypeNamesAfterSetKeyNameAndNoLockFiles) {
  Spit(P("app.vreg"), "");
  Spit(P("app.vreg.lock"), "");
  auto complete = [&](const std::string& line) {
    const std::string script = P(".complete.sh");
    Spit(script, "source " + Quote(std::string(VELREG_SOURCE_DIR) + "/packaging/velreg.bash-completion") +
                     "\nCOMP_WORDS=(" + line + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                     "[[ \"" + line + "\" == *' ' ]] && COMP_WORDS+=('') && COMP_CWORD=${#COMP_WORDS[@]}-1\n"
                     "_velreg\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n");
    const std::string out = P(".complete.out");
    std::system(("cd " + Quote(dir_.string()) + " && bash " + Quote(script) + " >" + Quote(out) + " 2>&1").c_str());
    return Slurp(out);
  };
  const std::string types = complete("velreg set app.vreg app Port ''");
  for (const velreg::TypeInfo& t : velreg::AllTypes()) {
    if (!t.writable || std::string(t.name).find_first_of("0123456789") != std::string::npos) continue;
    EXPECT_NE(types.find(std::string(t.name) + "\n"), std::string::npos) << t.name << ": " << types;
  }
  EXPECT_EQ(complete("velreg set -c app.vreg app Port w"), "word\nwchar\nwstring\n");
  EXPECT_EQ(complete("velreg --wait 3 ls app"), "app.vreg\n");  // never the lock file
  EXPECT_EQ(complete("velreg set app.vreg app Port dword 1 --re"), "--retype\n");
}

TEST_F(Cli, NestedGrowthStepsLoadWithinAMemoryLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  if (RunsUnderEmulator()) GTEST_SKIP() << "the emulator's own mappings count against the address-space limit";
  const std::string stream = NestedGrowthStream(3000);
  ASSERT_FALSE(stream.empty());
  const std::string img = P("nested.vreg");
  Spit(img, Rewrap().Image(stream));
  ASSERT_LT(fs::file_size(img), 16384u);
  // 256 MiB of address space for the whole tool.
  const std::string cmd = "ulimit -v 262144 && " + Quote(VELREG_CLI_PATH) + " check " + Quote(img) + " >/dev/null 2>&1";
  const int status = std::system(("bash -c " + Quote(cmd)).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// A small image whose packed boolean arrays would take 2 GB to load is
// refused by the default load-memory limit, with exit 8, naming the limit
// and the option that raises it; a raised limit is taken.
TEST_F(Cli, LoadMemoryLimitRefusesAnImageBuiltToExpand) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  if (RunsUnderEmulator()) GTEST_SKIP() << "the emulator's own mappings count against the address-space limit";
  constexpr int kLimit = 8;
  const std::string img = P("bools.vreg");
  Spit(img, Rewrap().Image(PackedBoolStream(7900)));
  ASSERT_LT(fs::file_size(img), 2u << 20);
  // 1.5 GiB of address space for the whole tool: holding the arrays would
  // need 2 GB.
  const std::string cmd = "ulimit -v 1572864 && " + Quote(VELREG_CLI_PATH) + " check " + Quote(img) +
                          " >/dev/null 2>" + Quote(P(".err"));
  const int status = std::system(("bash -c " + Quote(cmd)).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kLimit) << Slurp(P(".err"));
  EXPECT_NE(Slurp(P(".err")).find("(load-memory limit 1 GiB): the load needs more memory than its memory limit"),
            std::string::npos)
      << Slurp(P(".err"));
  EXPECT_NE(Slurp(P(".err")).find("(--max-load-memory raises it)"), std::string::npos) << Slurp(P(".err"));
  // A smaller image of the same kind: refused under a lower limit, loaded
  // (its root holds no key records) under a higher one.
  Spit(img, Rewrap().Image(PackedBoolStream(40)));
  Result r = Run({"--max-load-memory", "8M", "check", img});
  EXPECT_EQ(r.rc, kLimit) << r.err;
  EXPECT_NE(r.err.find("load-memory limit 8 MiB"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"--max-load-memory", "16M", "check", img}).rc, kOk);
  EXPECT_EQ(Run({"--max-load-memory", "0", "check", img}).rc, kOk);
  EXPECT_EQ(Run({"--max-load-memory", "1T", "check", img}).rc, kUsage);
}

TEST_F(Cli, DecodedSizeLimitRefusesWithExitEightAndNamesTheLimit) {
  constexpr int kLimit = 8;
  const std::string stream = NestedGrowthStream(3000);  // about 130 KB decoded
  const std::string img = P("nested.vreg");
  Spit(img, Rewrap().Image(stream));
  for (const char* command : {"check", "ls"}) {
    // The stream decodes to about twice this limit although its file is far smaller, so the
    // refusal has to follow the decoded size and not the file size.
    Result r = Run({"--max-decoded", "64K", command, img});
    EXPECT_EQ(r.rc, kLimit) << command << ": " << r.err;
    EXPECT_NE(r.err.find("decoded-size limit 64 KiB"), std::string::npos) << command << ": " << r.err;
    // Raised, or switched off, the same image loads (ls then finds that
    // its nodes are no keys).
    EXPECT_NE(Run({"--max-decoded", "1M", command, img}).rc, kLimit) << command;
    // 0 switches the limit off rather than allowing nothing. Only the limit's exit code is ruled
    // out, since ls may still fail for another reason.
    EXPECT_NE(Run({"--max-decoded", "0", command, img}).rc, kLimit) << command;
  }
  // A file longer than any image within the limit is refused before it is
  // read, by the tool's own reading and by the file store.
  const std::string big = P("big.vreg");
  // The added zeros make the file longer than the 16 KiB limit can account for, whatever the image
  // in front of them holds.
  Spit(big, Slurp(img) + std::string(300000, '\0'));
  Result check = Run({"--max-decoded", "16K", "check", big});
  EXPECT_EQ(check.rc, kLimit) << check.err;
  // The two wordings, "limit of 16 KiB" here and "limit 16 KiB" for ls below, differ, so each
  // check also shows which of the two readers refused the file.
  EXPECT_NE(check.err.find("decoded-size limit of 16 KiB"), std::string::npos) << check.err;
  Result ls = Run({"--max-decoded", "16K", "ls", big});
  EXPECT_EQ(ls.rc, kLimit) << ls.err;
  EXPECT_NE(ls.err.find("decoded-size limit 16 KiB"), std::string::npos) << ls.err;
  EXPECT_EQ(Run({"--max-decoded", "1M", "check", img}).rc, kOk);
  EXPECT_EQ(Run({"--max-decoded", "12X", "ls", img}).rc, kUsage);
}

// A sparse file of 5 GB is refused from its size alone: neither the tool's
// own reading (check) nor the file store (ls) reads it.
TEST_F(Cli, HugeSparseFileIsRefusedBeforeItIsRead) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
  if (RunsUnderEmulator()) GTEST_SKIP() << "the emulator's own mappings count against the address-space limit";
  const std::string img = P("sparse.vreg");
  Spit(img, Sample());
  std::error_code ec;
  fs::resize_file(img, uint64_t{5} << 30, ec);
  if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
  for (const char* command : {"check", "ls", "info"}) {
    const std::string cmd = "ulimit -v 262144 && " + Quote(VELREG_CLI_PATH) + " " + command + " " + Quote(img) +
                            " >/dev/null 2>" + Quote(P(".err"));
    const int status = std::system(("bash -c " + Quote(cmd)).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    const std::string err = Slurp(P(".err"));
    // A 32-bit build without large-file offsets cannot even open the file:
    // refused as a storage error (EOVERFLOW), equally unread.
    if (WEXITSTATUS(status) == 6 && err.find("EOVERFLOW") != std::string::npos) continue;
    EXPECT_EQ(WEXITSTATUS(status), 8) << command << ": " << err;
    EXPECT_NE(err.find("decoded-size limit"), std::string::npos) << command << ": " << err;
  }
}
// Scripts and files cannot erase what the command line guards: an apply
// line deleting the root key needs --all as rm does, and a registry editor
// file's deletion of a whole hive is refused with its line unless allowed.
TEST_F(Cli, ScriptsAndRegistryFilesCannotEraseTheWholeImageUnasked) {
  const std::string img = Sample();
  const std::string before = Slurp(img);
  for (const char* line : {"rm \"\"\n", "rm \"/\"\n", "rm \"\\\\\"\n", "mkkey x\nrm ''\n"}) {
    Result r = Run({"apply", img, "-"}, line);
    EXPECT_EQ(r.rc, kFailure) << line;
    EXPECT_NE(r.err.find("needs --all"), std::string::npos) << line << r.err;
    EXPECT_EQ(Slurp(img), before) << line;
  }
  Result r = Run({"apply", img, "-"}, "\xEF\xBB\xBFrm --all \"\"\nmkkey fresh\n");  // a UTF-8 byte-order mark
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"ls", img}).out, "fresh\\\n");

  ASSERT_EQ(Run({"set", img, "fresh", "v", "dword", "1"}).rc, kOk);
  const std::string kept = Slurp(img);
  for (const char* hive : {"[-HKCU]", "[-HKEY_CURRENT_USER\\]"}) {
    Spit(P("in.reg"), std::string("REGEDIT4\n") + hive + "\n");
    for (const std::vector<std::string>& map : {std::vector<std::string>{"--strip-hive"}, {"--hive", "HKCU="},
                                                {"--hive", "HKCU=fresh"}}) {
      std::vector<std::string> args{"import", img, P("in.reg")};
      args.insert(args.end(), map.begin(), map.end());
      r = Run(args);
      EXPECT_EQ(r.rc, kFailure) << hive << " " << map.back();
      EXPECT_NE(r.err.find("line 2: [-" + std::string(hive).substr(2)), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("deletes a whole hive"), std::string::npos) << r.err;
      EXPECT_EQ(Slurp(img), kept);
    }
  }
  Spit(P("in.reg"), "REGEDIT4\n[-HKCU]\n");
  r = Run({"import", img, P("in.reg"), "--hive", "HKCU=fresh", "--allow-hive-delete"});
  ASSERT_EQ(r.rc, kOk) << r.err;
  EXPECT_EQ(Run({"ls", img}).out, "");
}

// Text inputs are refused from their size, before they are read: import
// and apply within a multiple of the decoded-size limit, set --from-file
// within a fixed limit far above any value, standard input read no further.
TEST_F(Cli, TextInputsAreRefusedFromTheirSizeWithExitEight) {
  constexpr int kLimit = 8;
  const std::string img = Sample();
  const std::string before = Slurp(img);
  const std::string big = P("big.json");
  Spit(big, "{\"velreg\": 1, \"root\": {}}" + std::string(300000, ' '));
  Result r = Run({"--max-decoded", "64K", "import", img, big});
  EXPECT_EQ(r.rc, kLimit) << r.err;
  EXPECT_NE(r.err.find("big.json: 300025 bytes, above the limit of 256 KiB for a text input"), std::string::npos)
      << r.err;
  EXPECT_EQ(Run({"--max-decoded", "1M", "import", img, big}).rc, kOk);
  r = Run({"--max-decoded", "64K", "apply", img, "-"}, std::string(300000, '\n'));
  EXPECT_EQ(r.rc, kLimit) << r.err;
  EXPECT_NE(r.err.find("standard input: more than 262144 bytes"), std::string::npos) << r.err;
  Spit(P("value.bin"), std::string((1 << 20) + 1, 'x'));
  r = Run({"set", img, "", "v", "binary", "--from-file", P("value.bin")});
  EXPECT_EQ(r.rc, kLimit) << r.err;
  EXPECT_NE(r.err.find("above the limit of 1 MiB for a value file"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(img), before);

  // A sparse file of 5 GB under a 256 MiB address-space limit (which the
  // sanitizer's and an emulator's own mappings would take up).
  if (kAddressSanitizer || RunsUnderEmulator()) return;
  std::error_code ec;
  fs::resize_file(big, uint64_t{5} << 30, ec);
  if (ec) return;
  for (const char* command : {"import", "apply"}) {
    const std::string cmd = "ulimit -v 262144 && " + Quote(VELREG_CLI_PATH) + " " + command + " " + Quote(img) +
                            " " + Quote(big) + " >/dev/null 2>" + Quote(P(".err"));
    const int status = std::system(("bash -c " + Quote(cmd)).c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    const std::string err = Slurp(P(".err"));
    if (WEXITSTATUS(status) == 6 && err.find("EOVERFLOW") != std::string::npos) continue;
    EXPECT_EQ(WEXITSTATUS(status), kLimit) << command << ": " << err;
    EXPECT_NE(err.find("for a text input"), std::string::npos) << command << ": " << err;
  }
}

// A byte block over a stored text would be cut at its first zero byte by
// the stored type: refused with the reason, through every way in.
TEST_F(Cli, ByteBlocksThatATextValueWouldCutAreRefused) {
  const std::string img = Sample();
  ASSERT_EQ(Run({"set", img, "", "a", "string", "x"}).rc, kOk);
  const std::string before = Slurp(img);
  Spit(P("in.json"), R"({"velreg":1,"root":{"name":"root key","values":[{"name":"a","type":48,"value":"41420043"}]}})");
  Result r = Run({"import", img, P("in.json")});
  EXPECT_EQ(r.rc, kFailure) << r.err;
  EXPECT_NE(r.err.find("would be cut to a text (at its first zero byte"), std::string::npos) << r.err;
  Spit(P("in.reg"), "velreg registry export 1\n[root key]\n\"a\"=hex:41,00,42\n");
  EXPECT_EQ(Run({"import", img, P("in.reg")}).rc, kFailure);
  r = Run({"set", img, "", "a", "binary", "410042"});
  EXPECT_EQ(r.rc, kFailure) << r.err;
  EXPECT_NE(r.err.find("--retype"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(img), before);
  ASSERT_EQ(Run({"set", "--retype", img, "", "a", "binary", "410042"}).rc, kOk);
  EXPECT_EQ(Run({"get", "-t", img, "", "a"}).out, "binary 410042\n");
}

// Errors that stop a command before its verdict still say what they are:
// check --json prints its document, --hive with a file that does not decode
// names the decoding fault.
TEST_F(Cli, ErrorsBeforeAVerdictAreReportedInTheCommandsOwnTerms) {
  const std::string img = Sample();
  Spit(P("big.vreg"), Slurp(img) + std::string(300000, '\0'));
  Result r = Run({"--max-decoded", "16K", "check", "--json", P("big.vreg")});
  EXPECT_EQ(r.rc, 8) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_NE(j["error"].get<std::string>().find("decoded-size limit"), std::string::npos) << r.out;
  r = Run({"check", "--json", P("missing.vreg")});
  EXPECT_EQ(r.rc, kNotFound);
  EXPECT_NE(nlohmann::json::parse(r.out)["error"].get<std::string>().find("no such image file"), std::string::npos);

  Spit(P("odd.reg"), "\xFF\xFEW\0i\0n");  // UTF-16LE cut inside a unit
  r = Run({"import", img, P("odd.reg"), "--hive", "HKCU="});
  EXPECT_EQ(r.rc, kFailure) << r.err;
  EXPECT_NE(r.err.find("whole 16-bit units"), std::string::npos) << r.err;
}
