// Rebuilds the golden images from trees made here in code.
//
//   make_golden <folder>      writes <folder>/load/* and <folder>/refuse/*
//
// Load images come straight from SaveTreeImage, each with its dump. Refuse
// images are a good image with one fault put into one layer: the layers are
// taken apart and put together again here (scrambling, checksum blocks, the
// compression item stream and the tree stream's check words) so that every
// other layer stays valid and the fault is met exactly where the .why file
// says. Before writing, every load image is loaded back, dumped and saved
// again, and every refuse image is checked to be refused; the program stops
// with a message if any of that fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/keystream_model.h"
#include "golden_dump.h"
#include "host/module.h"
#include "registry/registry.h"
#include "serial/serial.h"

namespace {

using golden::Bytes;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "make_golden: %s\n", what.c_str());
  std::exit(1);
}

void* Alloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
uint32_t Free(void* p) {
  std::free(p);
  return 1;
}

// Small deterministic generator (xorshift32), the same on every platform.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

uintptr_t Ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TreeNode* Node(TreeNode* parent, PropId id, uintptr_t v = 0, uint32_t len = 0) {
  TreeNode* n = TreeCreateNode(parent, nullptr, id, v, len);
  if (n == nullptr) Die("cannot create node " + std::to_string(id));
  return n;
}
TreeProp* Prop(TreeNode* n, PropId id, uintptr_t v = 0, uint32_t len = 0) {
  TreeProp* p = TreeAddProp(n, nullptr, id, v, len);
  if (p == nullptr) Die("cannot add property " + std::to_string(id));
  return p;
}
void Elements(TreeProp* rec, const void* data, uint32_t len) {
  if (TreeInsertElements(rec, TREE_APPEND, data, len) == 0) Die("cannot add elements");
}

// --- registry-shaped trees (key records and value records) -----------------

TreeNode* Key(TreeNode* parent, const char* name) {
  uint32_t slot = 0;
  TreeProp* count = nullptr;
  if (parent != nullptr) {
    count = TreeFindProp(parent, nullptr, KEY_SUBKEY_COUNT);
    TreeReadValue(count, &slot, 4);
  }
  TreeNode* k = Node(parent, KEY_ID_BASE + (slot & REG_SLOT_MASK), Ptr(name), 0);
  Prop(k, KEY_NAME_HASH, NameHash(name), 4);
  Prop(k, KEY_SUBKEY_COUNT, 0, 4);
  Prop(k, KEY_VALUE_COUNT, 0, 4);
  if (count != nullptr) TreeWriteValue(count, slot + 1, 4);
  return k;
}

// A value record of tree type `type`; the data property is returned empty
// for the caller to fill.
TreeProp* Value(TreeNode* key, const char* name, uint32_t type) {
  TreeProp* count = TreeFindProp(key, nullptr, KEY_VALUE_COUNT);
  uint32_t n = 0;
  TreeReadValue(count, &n, 4);
  const uint32_t v = 2 * n + 2;
  Prop(key, VALUE_HASH_BASE + v, NameHash(name), 4);
  Prop(key, VALUE_NAME_BASE + v, Ptr(name), 0);
  TreeProp* data = Prop(key, ValueDataId(type, v + 1));
  TreeWriteValue(count, n + 1, 4);
  return data;
}

void Set(TreeProp* rec, uintptr_t v, uint32_t len) {
  if (TreeWriteValue(rec, v, len) == 0) Die("cannot store a value");
}

// --- the load trees -----------------------------------------------------------

// Every scalar type as a property, every array type, own values of every
// type (arrays too), null and empty texts and blocks, odd growth steps.
TreeNode* AllTypes() {
  TreeNode* root = Node(nullptr, 0x28000001, Ptr("all types"), 0);
  const uint8_t b16[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t q8[8] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01};
  const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  TreeNode* s = Node(root, 0x28000002, Ptr("scalars"), 0);
  Prop(s, 0x01000010);
  Prop(s, 0x02000011, 0x81, 1);
  Prop(s, 0x03000012, 0x8001, 2);
  Prop(s, 0x04000013, 0xfffe, 2);
  Prop(s, 0x05000014, 0x80000001u, 4);
  Prop(s, 0x06000015, 0x7f, 1);
  Prop(s, 0x07000016, 0x00, 1);
  Prop(s, 0x08000017, 0x1234, 2);
  Prop(s, 0x09000018, 0xdeadbeefu, 4);
  Prop(s, 0x0a000019, 1, 4);
  Prop(s, 0x0a00001a, 0, 4);
  Prop(s, 0x0b00001b, Ptr(q8), 8);
  Prop(s, 0x0c00001c, Ptr(ones), 8);
  Prop(s, 0x0d00001d, Ptr(b16), 16);
  Prop(s, 0x0e00001e, 0xffffffffu, 4);
  Prop(s, 0x0f00001f, 0, 4);
  Prop(s, 0x10000020, Ptr(q8), 8);
  Prop(s, 0x11000021, Ptr(b16 + 8), 8);
  Prop(s, 0x12000022, 0x00010002u, 4);
  Prop(s, 0x28000023, Ptr("plain text \"quoted\" \\ tab\t end"), 0);
  Prop(s, 0x28000024);                       // null text
  Prop(s, 0x28000025, Ptr(""), 0);           // empty text
  Prop(s, 0x28000026, Ptr("\x01\x7f\x80\xff"), 0);
  const char16_t wide[] = u"wide \u00e9\u4e2d";
  Prop(s, 0x29000027, Ptr(wide), 0);
  Prop(s, 0x29000028);                       // null wide text
  const char16_t wempty[] = u"";
  Prop(s, 0x29000029, Ptr(wempty), 0);
  Prop(s, 0x2a00002a, Ptr(b16), 16);
  Prop(s, 0x2a00002b);                       // empty block
  Prop(s, 0x2a00002c, Ptr(b16), 1);

  TreeNode* a = Node(root, 0x28000003, Ptr("arrays"), 0);
  uint32_t number = 0x40;
  for (uint32_t type = 2; type <= 18; ++type) {
    TreeProp* rec = Prop(a, PID_ARRAY | type << 24 | number++);
    rec->v.array.grow_by = static_cast<uint16_t>(type * 3);
    const uint32_t w = golden::FixedWidth(type);
    const uint32_t count = type == PT_BOOL ? 13 : (type % 4) + 1;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t elem[16];
      for (uint32_t j = 0; j < 16; ++j) elem[j] = static_cast<uint8_t>(0x10 * type + 7 * i + j);
      if (type == PT_BOOL) {
        uint32_t bit = (i * 5 + 1) % 3 == 0;
        Elements(rec, &bit, 4);
      } else {
        Elements(rec, elem, w);
      }
    }
  }
  Prop(a, PID_ARRAY | 0x05000000 | number++);  // empty array, grow_by 1
  TreeProp* bools = Prop(a, PID_ARRAY | 0x0a000000 | number++);  // one byte exactly
  for (uint32_t i = 0; i < 8; ++i) {
    uint32_t bit = i & 1;
    Elements(bools, &bit, 4);
  }
  TreeProp* texts = Prop(a, PID_ARRAY | 0x28000000 | number++);
  texts->v.array.grow_by = 5;
  for (const char* t : {"one", "", "three", "\xe4\xf6"}) Elements(texts, t, 0);
  TreeProp* wtexts = Prop(a, PID_ARRAY | 0x29000000 | number++);
  for (const char16_t* t : {u"\u03b1\u03b2", u"", u"\U0001F600"}) Elements(wtexts, t, 0);
  TreeProp* blocks = Prop(a, PID_ARRAY | 0x2a000000 | number++);
  Elements(blocks, b16, 3);
  Elements(blocks, b16 + 3, 1);
  Elements(blocks, b16, 16);

  // Own values: a node per type, then array own values.
  TreeNode* own = Node(root, 0x28000004, Ptr("own values"), 0);
  Node(own, 0x01000001);
  Node(own, 0x02000002, 0x5a, 1);
  Node(own, 0x03000003, 0xa55a, 2);
  Node(own, 0x05000005, 0x01020304, 4);
  Node(own, 0x07000007, 3, 1);
  Node(own, 0x0a00000a, 1, 4);
  Node(own, 0x0b00000b, Ptr(q8), 8);
  Node(own, 0x0d00000d, Ptr(b16), 16);
  Node(own, 0x1100000f, Ptr(q8), 8);
  Node(own, 0x28000010);  // null own text
  Node(own, 0x29000011, Ptr(wide), 0);
  Node(own, 0x2a000012, Ptr(b16 + 4), 5);
  TreeNode* arr = Node(own, PID_ARRAY | 0x09000013);
  const uint32_t words[3] = {1, 2, 0xffffffffu};
  Elements(&arr->own, words, sizeof words);
  arr->own.v.array.grow_by = 7;
  Prop(arr, 0x05000001, 9, 4);  // a node with an own array and a property
  TreeNode* sarr = Node(own, PID_ARRAY | 0x28000014);
  Elements(&sarr->own, "x", 0);
  Node(sarr, 0x02000001, 1, 1);  // and a child below it
  return root;
}

std::u16string Utf16(const std::u32string& s) {
  std::u16string out;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Wide texts in many scripts (surrogate pairs and an unpaired surrogate
// included), 8-bit texts with high bytes, and texts and blocks of the
// longest lengths the stream can carry.
TreeNode* Texts() {
  TreeNode* root = Key(nullptr, "root key");
  TreeNode* uni = Key(root, "unicode");
  const std::u32string samples[] = {
      U"Hafen\u00fcbersicht",
      U"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",
      U"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8",
      U"\u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u0442\u0435\u043a\u0441\u0442",
      U"\u05e2\u05d1\u05e8\u05d9\u05ea \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
      U"emoji \U0001F600\U0001F680 and \U00010348",
      U"e\u0301 combining, \u200b zero width, \ufeff bom",
      U"controls \t\n\u007f",
  };
  // The tree copies every text it is given.
  int i = 0;
  for (const auto& s : samples) {
    const std::u16string w = Utf16(s);
    const std::string name = "sample " + std::to_string(i++);
    Set(Value(uni, name.c_str(), PT_WSTRING), Ptr(w.c_str()), 0);
  }
  const char16_t lone[] = {0x0041, 0xD800, 0x0042, 0xDFFF, 0};
  Set(Value(uni, "unpaired surrogates", PT_WSTRING), Ptr(lone), 0);
  Set(Value(uni, "latin-1 bytes", PT_STRING), Ptr("Gr\xfc\xdf" "e"), 0);
  TreeNode* named = Key(uni, "\xc3\xa9t\xc3\xa9 (utf-8 key name)");
  Set(Value(named, "k", PT_DWORD9), 1, 4);

  TreeNode* lng = Key(root, "long");
  // 0xFFFE text bytes, the longest 8-bit text: a sentence repeated with a
  // running number, so that it compresses well yet is not one long repeat.
  std::string text;
  for (uint32_t n = 0; text.size() < 0xFFFE; ++n) {
    text += "line " + std::to_string(n) + ": the tide gauge at the north quay reads ";
    text += std::to_string((n * 37) % 500) + " cm. ";
  }
  text.resize(0xFFFE);
  Set(Value(lng, "longest text", PT_STRING), Ptr(text.c_str()), 0);
  std::string mid(5000, 'a');
  for (size_t j = 0; j < mid.size(); ++j) mid[j] = static_cast<char>('a' + (j * 7 + j / 13) % 26);
  Set(Value(lng, "5000 letters", PT_STRING), Ptr(mid.c_str()), 0);
  // 32767 units, the longest wide text, built the same way.
  std::u16string wtext;
  for (uint32_t n = 0; wtext.size() < 32767; ++n) {
    wtext += u"\u6f6e\u4f4d\u8a08 ";
    wtext += static_cast<char16_t>(u'0' + n % 10);
    wtext += static_cast<char16_t>(0x4e00 + n % 64);
    wtext += u"\u3002 ";
  }
  wtext.resize(32767);
  Set(Value(lng, "longest wide text", PT_WSTRING), Ptr(wtext.c_str()), 0);
  // 0xFFFF bytes, the longest byte block: a 251-byte pattern whose every
  // repeat has one byte changed.
  Bytes block(0xFFFF);
  for (size_t j = 0; j < block.size(); ++j) {
    block[j] = static_cast<uint8_t>((j % 251) * 3 + (j % 251 == (j / 251) % 251 ? 1 : 0));
  }
  Set(Value(lng, "longest block", PT_BYTES), Ptr(block.data()), 0xFFFF);
  return root;
}

// 200 nested keys, each with one value naming its depth.
TreeNode* Deep() {
  TreeNode* root = Key(nullptr, "root key");
  TreeNode* k = root;
  for (uint32_t d = 1; d <= 200; ++d) {
    k = Key(k, ("level " + std::to_string(d)).c_str());
    Set(Value(k, "depth", PT_DWORD9), d, 4);
  }
  Set(Value(k, "bottom", PT_STRING), Ptr("reached"), 0);
  return root;
}

// One key with 600 values of cycling types and a few subkeys after them.
TreeNode* Wide() {
  TreeNode* root = Key(nullptr, "root key");
  TreeNode* k = Key(root, "wide");
  Rng rng{77};
  for (uint32_t i = 0; i < 600; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "value %04u", i);
    uint8_t raw[16];
    for (auto& b : raw) b = static_cast<uint8_t>(rng.Next());
    switch (i % 8) {
      case 0: Set(Value(k, n, PT_DWORD9), rng.Next(), 4); break;
      case 1: Set(Value(k, n, PT_STRING), Ptr(n), 0); break;
      case 2: Set(Value(k, n, PT_BYTES), Ptr(raw), 1 + i % 16); break;
      case 3: Set(Value(k, n, PT_QWORD11), Ptr(raw), 8); break;
      case 4: Set(Value(k, n, PT_BOOL), i & 1, 4); break;
      case 5: Set(Value(k, n, PT_WORD3), raw[0], 2); break;
      case 6: Set(Value(k, n, PT_BYTE2), raw[1], 1); break;
      default: {
        const char16_t w[] = {u'w', static_cast<char16_t>(0x100 + i), 0};
        Set(Value(k, n, PT_WSTRING), Ptr(w), 0);
      }
    }
  }
  for (const char* sub : {"after a", "after b", "after c"}) Key(k, sub);
  return root;
}

// Keys mixing texts from a small vocabulary, random blocks, and blocks
// repeated from far back (near and past the window), so that the stream
// crosses many work-buffer pieces and compression windows and the match
// search meets literals, short and long matches at every kind of distance.
// Most bytes sit in large blocks, which keeps the dump short.
TreeNode* Large() {
  TreeNode* root = Key(nullptr, "root key");
  Rng rng{2024};
  static const char* const phrases[] = {"primary sensor", "backup sensor", "gateway",
                                        "north basin", "south basin", "pump station",
                                        "weather mast", "lock gate"};
  std::vector<Bytes> blobs;
  for (uint32_t g = 0; g < 8; ++g) {
    TreeNode* group = Key(root, ("group " + std::to_string(g)).c_str());
    for (uint32_t d = 0; d < 8; ++d) {
      TreeNode* dev = Key(group, ("device " + std::to_string(g * 8 + d)).c_str());
      const std::string description =
          std::string(phrases[rng.Below(8)]) + " #" + std::to_string(rng.Below(1000));
      Set(Value(dev, "description", PT_STRING), Ptr(description.c_str()), 0);
      Set(Value(dev, "serial", PT_DWORD9), rng.Next(), 4);
      Bytes blob;
      if (!blobs.empty() && rng.Below(4) == 0) {
        blob = blobs[rng.Below(static_cast<uint32_t>(blobs.size()))];  // a repeat from far back
        blob[rng.Below(static_cast<uint32_t>(blob.size()))] ^= 0x5a;
      } else {
        blob.resize(800 + rng.Below(1600));
        for (size_t i = 0; i < blob.size();) {
          const uint32_t kind = rng.Below(3);
          const size_t run = std::min<size_t>(4 + rng.Below(60), blob.size() - i);
          for (size_t j = 0; j < run; ++j, ++i) {
            if (kind == 0) {
              blob[i] = static_cast<uint8_t>(rng.Next());  // noise
            } else if (kind == 1) {
              const char* text = phrases[g % 8];
              blob[i] = static_cast<uint8_t>(text[j % std::strlen(text)]);  // text
            } else {
              blob[i] = static_cast<uint8_t>(i > 300 ? blob[i - 300] : j);  // near copy
            }
          }
        }
        blobs.push_back(blob);
      }
      Set(Value(dev, "calibration", PT_BYTES), Ptr(blob.data()), static_cast<uint32_t>(blob.size()));
      Set(Value(dev, "samples", PT_WORD3), rng.Below(65536), 2);
    }
  }
  return root;
}

// Small tree whose image spans several checksum blocks and whose stream
// spans several check blocks; the refuse images are made from it.
TreeNode* RefuseBase() {
  TreeNode* root = Key(nullptr, "root key");
  TreeNode* k = Key(root, "settings");
  Set(Value(k, "name", PT_STRING), Ptr("refuse base"), 0);
  Set(Value(k, "count", PT_DWORD9), 3, 4);
  Bytes blob(3000);
  Rng rng{99};
  for (auto& b : blob) b = static_cast<uint8_t>(rng.Next());
  Set(Value(k, "noise", PT_BYTES), Ptr(blob.data()), 3000);
  return root;
}

// --- images and their layers ------------------------------------------------

Bytes Save(TreeNode* root, const char* name) {
  const uint32_t n = SaveTreeImage(nullptr, 0, root, name);
  if (n == 0) Die("SaveTreeImage refused a tree");
  Bytes image(n);
  if (SaveTreeImage(image.data(), n, root, name) != n) Die("SaveTreeImage changed its size");
  return image;
}

TreeNode* Load(const Bytes& image) {
  RegistryData data = {};
  if (!LoadTreeImage(image.data(), static_cast<uint32_t>(image.size()), &data)) return nullptr;
  return data.root;
}

void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes FilterHeader(uint32_t tag) {
  Bytes h(kFilterMagic, kFilterMagic + 4);
  Le16(h, tag);
  return h;
}

// An image as its layers: everything after the scrambling header is XORed
// with one keystream; under it the checksum header and blocks; their payload
// is the compression header and item stream.
struct Layers {
  Bytes front;     // image header and scrambling header, in the clear
  Bytes checksum;  // the checksum filter's output, unscrambled
};

void Keystream(uint8_t* p, size_t n) { keystream_model::Xor(p, n); }

constexpr size_t kFront = IMAGE_HEADER_FIXED + kFilterHeaderSize + kScrambleParamSize;  // 14
constexpr size_t kChecksumHead = kFilterHeaderSize + kChecksumParamSize;               // 12

Layers Split(const Bytes& image) {
  Layers l;
  l.front.assign(image.begin(), image.begin() + kFront);
  l.checksum.assign(image.begin() + kFront, image.end());
  Keystream(l.checksum.data(), l.checksum.size());
  return l;
}

Bytes Join(const Layers& l) {
  Bytes out = l.front;
  Bytes body = l.checksum;
  Keystream(body.data(), body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Checksum header and blocks around `payload`.
Bytes ChecksumFrame(const Bytes& payload, uint32_t block = kChecksumBlockSize) {
  Bytes out = FilterHeader(kFilterTagChecksum);
  Le32(out, block);
  Le16(out, 0);
  size_t at = 0;
  for (;;) {
    const size_t n = std::min<size_t>(block, payload.size() - at);
    Le32(out, Crc32Update(kCrc32Preset, payload.data() + at, n));
    Le16(out, static_cast<uint32_t>(n));
    out.insert(out.end(), payload.begin() + static_cast<long>(at),
               payload.begin() + static_cast<long>(at + n));
    at += n;
    if (n < block) break;
  }
  return out;
}

Bytes ChecksumPayload(const Bytes& framed) {
  Bytes out;
  size_t at = kChecksumHead;
  while (at + kChecksumBlockHeader <= framed.size()) {
    const uint32_t n = framed[at + 4] | framed[at + 5] << 8;
    out.insert(out.end(), framed.begin() + static_cast<long>(at + 6),
               framed.begin() + static_cast<long>(at + 6 + n));
    at += 6 + n;
  }
  return out;
}

// Compression item stream written by hand: literals, short matches and the
// end item. The reader takes the next control word as soon as the last bit
// of the current one is used, so a word is placed at that point.
struct Items {
  Bytes out;
  size_t word_at = 0;
  uint32_t bits = 0;
  Items() : out(FilterHeader(kFilterTagCompress)) {
    Le32(out, kCompressWindow);
    Le16(out, 0);
    NewWord();
  }
  void NewWord() {
    word_at = out.size();
    out.push_back(0);
    out.push_back(0);
    bits = 0;
  }
  void Bit(uint32_t b) {
    if (b) out[word_at + bits / 8] = static_cast<uint8_t>(out[word_at + bits / 8] | 1u << (bits % 8));
    if (++bits == 16) NewWord();
  }
  void Literal(uint8_t a) {
    Bit(1);
    out.push_back(a);
  }
  // Length 2 to 5, distance 1 to 256.
  void ShortMatch(uint32_t length, uint32_t distance) {
    Bit(0);
    Bit(0);
    Bit((length - 2) >> 1);
    Bit((length - 2) & 1);
    out.push_back(static_cast<uint8_t>(256 - distance));
  }
  void End() {
    Bit(0);
    Bit(1);
    out.push_back(255);
    out.push_back(0);
    out.push_back(0);
  }
};

Bytes LiteralCompress(const Bytes& data) {
  Items it;
  for (uint8_t b : data) it.Literal(b);
  it.End();
  return it.out;
}

// The image of arbitrary decoded data (base header included): literal
// compression, checksum blocks, scrambling.
Bytes ImageOfPayload(const Bytes& compressed) {
  Layers l;
  l.front = {'Z', 'R', 's', 'w', 0, 0};
  Bytes sh = FilterHeader(kFilterTagScramble);
  Le16(sh, 0);
  l.front.insert(l.front.end(), sh.begin(), sh.end());
  l.checksum = ChecksumFrame(compressed);
  return Join(l);
}
Bytes ImageOfData(const Bytes& data) { return ImageOfPayload(LiteralCompress(data)); }

// Tree stream framing: a check word after every `block` data bytes, the
// 10 header bytes counting toward the first block without being covered.
Bytes StreamFrame(const Bytes& data, uint32_t block = SERIAL_BLOCK_SIZE) {
  Bytes out;
  uint32_t crc = kCrc32Preset, fill = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i >= SERIAL_HEADER_SIZE) crc = Crc32Update(crc, &data[i], 1);
    out.push_back(data[i]);
    if (++fill == block) {
      Le32(out, crc);
      crc = kCrc32Preset;
      fill = 0;
    }
  }
  if (fill != 0) Le32(out, crc);
  return out;
}

Bytes StreamData(const Bytes& framed, uint32_t block = SERIAL_BLOCK_SIZE) {
  Bytes out;
  for (size_t at = 0; at < framed.size(); at += block + SERIAL_CHECK_WORD_SIZE) {
    const size_t n = std::min<size_t>(block, framed.size() - at - SERIAL_CHECK_WORD_SIZE);
    out.insert(out.begin() + static_cast<long>(out.size()), framed.begin() + static_cast<long>(at),
               framed.begin() + static_cast<long>(at + n));
  }
  return out;
}

Bytes TreeStream(TreeNode* root) {
  Bytes buf(1u << 22);
  uint32_t total = 0;
  SerialOptions opt = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  if (!SerialWriteTree(root, nullptr, &opt, buf.data(), static_cast<uint32_t>(buf.size()), &total)) {
    Die("SerialWriteTree refused a tree");
  }
  buf.resize(total);
  return buf;
}

Bytes WithBase(const Bytes& stream) {
  Bytes d = FilterHeader(kFilterTagBase);
  d.insert(d.end(), stream.begin(), stream.end());
  return d;
}

// --- output -------------------------------------------------------------------

namespace fs = std::filesystem;

void WriteLoad(const fs::path& dir, const char* name, TreeNode* tree, const char* image_name) {
  const Bytes image = Save(tree, image_name);
  const std::string dump = golden::Dump(tree);
  TreeNode* back = Load(image);
  if (back == nullptr) Die(std::string(name) + ": the saved image does not load");
  if (golden::Dump(back) != dump) Die(std::string(name) + ": the loaded tree differs");
  if (Save(back, image_name) != image) Die(std::string(name) + ": saving again changes the bytes");
  TreeDeleteNode(back, nullptr);
  if (!golden::WriteFile((dir / (std::string(name) + ".vreg")).string(), image.data(), image.size()) ||
      !golden::WriteFile((dir / (std::string(name) + ".dump")).string(), dump.data(), dump.size())) {
    Die(std::string(name) + ": cannot write");
  }
  std::printf("load/%s.vreg  %zu bytes\n", name, image.size());
}

void WriteRefuse(const fs::path& dir, const char* name, const Bytes& image, const char* why) {
  TreeNode* back = Load(image);
  if (back != nullptr) Die(std::string(name) + ": loads, but must be refused");
  const std::string line = std::string(why) + "\n";
  if (!golden::WriteFile((dir / (std::string(name) + ".vreg")).string(), image.data(), image.size()) ||
      !golden::WriteFile((dir / (std::string(name) + ".why")).string(), line.data(), line.size())) {
    Die(std::string(name) + ": cannot write");
  }
  std::printf("refuse/%s.vreg  %zu bytes\n", name, image.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_golden <folder>   (writes <folder>/load and <folder>/refuse)\n");
    return 2;
  }
  if (!SerialInstallHooks(Alloc, Free) || !ChainInstallHooks(Alloc, Free, nullptr, nullptr, nullptr)) {
    Die("cannot install the allocator");
  }
  const fs::path load = fs::path(argv[1]) / "load";
  const fs::path refuse = fs::path(argv[1]) / "refuse";
  fs::create_directories(load);
  fs::create_directories(refuse);

  struct LoadCase {
    const char* name;
    TreeNode* (*make)();
    const char* image_name;
  };
  const LoadCase loads[] = {
      {"all_types", AllTypes, ""},
      {"texts", Texts, ""},
      {"deep_200", Deep, ""},
      {"wide_key", Wide, "golden wide key"},
      {"large", Large, ""},
  };
  for (const LoadCase& c : loads) {
    TreeNode* tree = c.make();
    if (std::string(c.name) == "large" && TreeStream(tree).size() < 4 * WORK_BUFFER_SIZE) {
      Die("large: the stream must cross several work-buffer pieces");
    }
    WriteLoad(load, c.name, tree, c.image_name);
    TreeDeleteNode(tree, nullptr);
  }

  TreeNode* base_tree = RefuseBase();
  const Bytes good = Save(base_tree, "");
  const Bytes stream = TreeStream(base_tree);
  const std::string base_dump = golden::Dump(base_tree);
  TreeDeleteNode(base_tree, nullptr);

  // The layer helpers must give back the saved image exactly, and an image
  // made by hand (literal items) must load as the same tree; otherwise the
  // faults below would not sit where they say.
  const Layers layers = Split(good);
  if (Join(layers) != good) Die("scrambling helper does not match the writer");
  const Bytes compressed = ChecksumPayload(layers.checksum);
  if (ChecksumFrame(compressed) != layers.checksum) Die("checksum helper does not match the writer");
  if (compressed.size() < 2 * kChecksumBlockSize) Die("refuse base spans too few checksum blocks");
  if (StreamFrame(StreamData(stream)) != stream) Die("stream framing helper does not match the writer");
  if (stream.size() < 2 * SERIAL_BLOCK_SIZE) Die("refuse base spans too few stream blocks");
  {
    TreeNode* back = Load(ImageOfData(WithBase(stream)));
    if (back == nullptr || golden::Dump(back) != base_dump) Die("hand-made image does not load");
    TreeDeleteNode(back, nullptr);
  }

  auto edit_image = [&](const std::function<void(Bytes&)>& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Edits the unscrambled checksum layer, scrambles again.
  auto edit_checksum = [&](const std::function<void(Bytes&)>& f) {
    Layers l = layers;
    f(l.checksum);
    return Join(l);
  };
  // Edits the compression layer (header and item stream), checksums and
  // scrambles again.
  auto edit_compressed = [&](const std::function<void(Bytes&)>& f) {
    Layers l = layers;
    Bytes c = compressed;
    f(c);
    l.checksum = ChecksumFrame(c);
    return Join(l);
  };
  // Edits the tree stream's data (check words left out), frames it again.
  auto edit_stream = [&](const std::function<void(Bytes&)>& f) {
    Bytes d = StreamData(stream);
    f(d);
    return ImageOfData(WithBase(StreamFrame(d)));
  };
  const size_t second_block = kChecksumHead + kChecksumBlockHeader + kChecksumBlockSize;

  WriteRefuse(refuse, "empty", Bytes{}, "no bytes at all");
  WriteRefuse(refuse, "image_header_only", Bytes(good.begin(), good.begin() + 6),
              "only the image header: no filter data follow");
  WriteRefuse(refuse, "image_bad_magic", edit_image([](Bytes& b) { b[3] = 'x'; }),
              "image header magic is \"ZRsx\" instead of \"ZRsw\"");
  WriteRefuse(refuse, "image_name_past_end", edit_image([](Bytes& b) { b[4] = 0xFF; b[5] = 0xFF; }),
              "image header name length 65535 runs past the end of the image");
  WriteRefuse(refuse, "scramble_bad_magic", edit_image([](Bytes& b) { b[6] = 'z'; }),
              "scrambling filter header magic is \"zRsw\"");
  WriteRefuse(refuse, "scramble_unknown_tag", edit_image([](Bytes& b) { b[10] = 9; }),
              "outermost filter header names family 9, which does not exist");
  WriteRefuse(refuse, "scrambled_byte_flipped",
              edit_image([&](Bytes& b) { b[kFront + second_block + 100] ^= 0x10; }),
              "one scrambled byte flipped inside the second checksum block's data");
  WriteRefuse(refuse, "checksum_bad_magic", edit_checksum([](Bytes& c) { c[0] = 'Y'; }),
              "checksum filter header magic is \"YRsw\" (under valid scrambling)");
  WriteRefuse(refuse, "checksum_check_value_wrong",
              edit_checksum([&](Bytes& c) { c[second_block] ^= 0x01; }),
              "second checksum block's check value has one bit flipped");
  WriteRefuse(refuse, "checksum_block_size_zero", edit_checksum([](Bytes& c) { Put32(c, 6, 0); }),
              "checksum header block size is 0");
  WriteRefuse(refuse, "checksum_block_size_huge",
              edit_checksum([](Bytes& c) { Put32(c, 6, 0xFFFFFFFFu); }),
              "checksum header block size is 0xFFFFFFFF, beyond any block a u16 length can fill");
  WriteRefuse(refuse, "checksum_block_size_too_small",
              edit_checksum([](Bytes& c) { Put32(c, 6, 16); }),
              "checksum header block size is 16, smaller than the 1024-byte blocks that follow");
  WriteRefuse(refuse, "checksum_block_length_past_end",
              edit_checksum([&](Bytes& c) { c[second_block + 4] = 0xFF; c[second_block + 5] = 0xFF; }),
              "second checksum block's length is 65535, beyond the block size and the data");
  WriteRefuse(refuse, "checksum_last_block_missing",
              edit_checksum([&](Bytes& c) {
                size_t at = kChecksumHead;
                size_t last = at;
                while (at + kChecksumBlockHeader <= c.size()) {
                  last = at;
                  at += kChecksumBlockHeader + (c[at + 4] | c[at + 5] << 8);
                }
                c.resize(last);
              }),
              "the short last checksum block (and with it the end of the item stream) is cut off");
  WriteRefuse(refuse, "compress_window_zero", edit_compressed([](Bytes& c) { Put32(c, 6, 0); }),
              "compression header window is 0: the first back-reference reaches beyond it");
  WriteRefuse(refuse, "compress_window_too_large",
              edit_compressed([](Bytes& c) { Put32(c, 6, 0x10000); }),
              "compression header window is 65536, larger than any reader accepts (8192)");
  WriteRefuse(refuse, "compress_bad_magic", edit_compressed([](Bytes& c) { c[1] = 'r'; }),
              "compression filter header magic is \"Zrsw\" (under valid checksums)");
  WriteRefuse(refuse, "compress_no_end_item",
              edit_compressed([](Bytes& c) { c.resize(c.size() / 2); }),
              "item stream cut in half (valid checksums): no end item, data missing");
  WriteRefuse(refuse, "compress_byte_flipped",
              edit_compressed([](Bytes& c) { c[c.size() / 2] ^= 0x04; }),
              "one byte of the item stream flipped under valid checksums");
  {
    Items it;
    it.Literal('Z');
    it.ShortMatch(3, 2);  // reaches one byte before the first
    it.End();
    WriteRefuse(refuse, "compress_distance_before_start", ImageOfPayload(it.out),
                "the second item is a match reaching back before the first decoded byte");
  }
  WriteRefuse(refuse, "base_unknown_tag",
              ImageOfData([&] {
                Bytes d = WithBase(stream);
                d[4] = 7;
                return d;
              }()),
              "innermost filter header names family 7, which does not exist");
  WriteRefuse(refuse, "base_header_missing", ImageOfData(stream),
              "decoded data start with the tree stream, without the base filter header");
  WriteRefuse(refuse, "stream_bad_magic", ImageOfData(WithBase([&] {
                Bytes s = stream;
                s[1] = 0xAE;
                return s;
              }())),
              "tree stream magic is 0xAEAD instead of 0xADAD");
  WriteRefuse(refuse, "stream_bad_version", ImageOfData(WithBase([&] {
                Bytes s = stream;
                Put32(s, 2, 2);
                return s;
              }())),
              "tree stream format version is 2");
  WriteRefuse(refuse, "stream_block_size_hostile", ImageOfData(WithBase([&] {
                Bytes s = stream;
                Put32(s, 6, 1);
                return s;
              }())),
              "tree stream check block size is 1, below the 10 header bytes it must hold");
  WriteRefuse(refuse, "stream_check_word_wrong", ImageOfData(WithBase([&] {
                Bytes s = stream;
                s[2 * SERIAL_BLOCK_SIZE + SERIAL_CHECK_WORD_SIZE + 1] ^= 0x01;
                return s;
              }())),
              "second tree stream check word has one bit flipped");
  WriteRefuse(refuse, "stream_reserved_flags",
              edit_stream([](Bytes& d) { d[SERIAL_HEADER_SIZE] |= 0x80; }),
              "root node record sets reserved flag bit 7 (check words valid)");
  WriteRefuse(refuse, "stream_text_past_end",
              edit_stream([](Bytes& d) {
                d.resize(SERIAL_HEADER_SIZE + 5 + 2 + 3);
                d[SERIAL_HEADER_SIZE + 5] = 0xFE;
                d[SERIAL_HEADER_SIZE + 6] = 0xFF;
              }),
              "root name length 65534 with 3 bytes left in the stream (check words valid)");
  WriteRefuse(refuse, "stream_truncated",
              edit_stream([](Bytes& d) { d.erase(d.end() - 5, d.end()); }),
              "tree stream loses its last 5 data bytes; the rest is framed validly");
  WriteRefuse(refuse, "truncated_half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
              "image cut to its first half");
  WriteRefuse(refuse, "truncated_last_byte", Bytes(good.begin(), good.end() - 1),
              "image without its last byte");
  return 0;
}
