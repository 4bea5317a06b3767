// The native half of the Python module: the client API's Registry, Key and
// Value exposed through pybind11. The Python package (python/velreg) wraps
// these into the public surface and defines the exception classes; this
// file only converts values and translates C++ errors.
//
// Threads: every call that loads, saves or walks a tree releases the GIL;
// the client API serialises access to the module itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "client/formats.h"
#include "client/velreg.h"

namespace py = pybind11;

namespace {

// Exception classes set by the Python package at import: the base class and
// one per error kind ("not_found", "damaged", ...). Borrowed from the
// package's module, which lives as long as the interpreter.
py::dict& ErrorClasses() {
  // The dict is allocated once, on the first call, and never deleted, so no destructor drops
  // Python references during static destruction, when the interpreter may already be gone. Callers
  // must hold the GIL.
  static py::dict* classes = new py::dict();
  return *classes;
}

// The first matching cast decides, so a class derived from another in this chain has to be tested
// before its base. The returned strings are the keys RaiseError looks up in the package's dict; an
// Error of none of these classes yields "error".
const char* KindOf(const velreg::Error& e) {
  if (dynamic_cast<const velreg::NotFoundError*>(&e)) return "not_found";
  if (dynamic_cast<const velreg::DamagedError*>(&e)) return "damaged";
  if (dynamic_cast<const velreg::LockedError*>(&e)) return "locked";
  if (dynamic_cast<const velreg::StorageError*>(&e)) return "storage";
  if (dynamic_cast<const velreg::LimitError*>(&e)) return "limit";
  if (dynamic_cast<const velreg::ConflictError*>(&e)) return "conflict";
  return "error";
}

void RaiseError(const velreg::Error& e) {
  py::dict& classes = ErrorClasses();
  py::str kind(KindOf(e));
  py::object cls = classes.contains(kind) ? classes[kind] : classes["error"];
  std::string message = e.what();
  // An open limit is named with the argument that raises it.
  if (auto* limit = dynamic_cast<const velreg::LimitError*>(&e)) {
    if (limit->limit() == velreg::OpenLimit::kDecodedSize) message += " (max_decoded raises it)";
    if (limit->limit() == velreg::OpenLimit::kLoadMemory) message += " (max_load_memory raises it)";
  }
  py::object exc = cls(py::str(message), e.code(), py::str(e.code_name()));
  // What the kind knows beyond the code: the loader's refusal of a damaged
  // image, the system error behind a storage failure.
  if (const auto* d = dynamic_cast<const velreg::DamagedError*>(&e); d && d->refusal()) {
    const velreg::Refusal& why = *d->refusal();
    exc.attr("layer") = py::str(why.layer);
    exc.attr("reason") = py::str(why.reason);
    if (why.offset) exc.attr("offset") = py::int_(*why.offset);
    if (why.file_offset) exc.attr("file_offset") = py::int_(*why.file_offset);
  }
  if (const auto* st = dynamic_cast<const velreg::StorageError*>(&e); st && st->sys_errno() != 0)
    exc.attr("errno") = py::int_(st->sys_errno());
  PyErr_SetObject(cls.ptr(), exc.ptr());
}

// The result codes a caller may meet, by name, for the package's classes
// and for comparisons with Error.code.
py::dict ResultCodes() {
  py::dict codes;
  for (uint32_t c : velreg::ResultCodes()) codes[py::str(velreg::ResultName(c))] = py::int_(c);
  return codes;
}

// Python value -> interface Value for a given or chosen type.
velreg::Value ToValue(py::handle obj, py::object type_obj) {
  using velreg::Value;
  const bool have_type = !type_obj.is_none();
  uint32_t type = have_type ? type_obj.cast<uint32_t>() : 0;
  if (!have_type) {
    if (py::isinstance<py::bool_>(obj)) {
      type = velreg::kTypeBool;
    } else if (py::isinstance<py::int_>(obj)) {
      // Non-negative numbers that fit 32 bits become a dword, wider ones a
      // qword; negative ones a signed type of the same widths.
      py::int_ n = py::reinterpret_borrow<py::int_>(obj);
      if (n >= py::int_(0)) {
        type = n < py::int_(uint64_t{1} << 32) ? velreg::kTypeDword : velreg::kTypeQword;
      } else {
        type = n >= py::int_(INT32_MIN) ? velreg::kTypeLong : velreg::kTypeLonglong;
      }
    } else if (py::isinstance<py::str>(obj)) {
      type = velreg::kTypeString;
    } else if (py::isinstance<py::bytes>(obj) || py::isinstance<py::bytearray>(obj) ||
               py::isinstance<py::memoryview>(obj)) {
      type = velreg::kTypeBinary;
    } else {
      throw py::type_error("cannot store a value of type " +
                           std::string(py::str(obj.get_type().attr("__name__"))));
    }
  }
  const velreg::TypeInfo* info = velreg::TypeByCode(type);
  if (info == nullptr || !info->writable)
    throw py::value_error("type " + std::to_string(type) + " cannot be written");
  switch (info->kind) {
    case velreg::ValueKind::kBool:
      // An int other than 0 or 1 is no bool: storing it as true would change it.
      if (py::isinstance<py::bool_>(obj)) return Value::Unsigned(type, obj.cast<bool>() ? 1 : 0);
      if (py::isinstance<py::int_>(obj)) {
        py::int_ n = py::reinterpret_borrow<py::int_>(obj);
        if (n.equal(py::int_(0)) || n.equal(py::int_(1))) return Value::Unsigned(type, n.equal(py::int_(1)) ? 1 : 0);
      }
      throw py::type_error(std::string(info->name) + " takes a bool (or 0 or 1)");
    case velreg::ValueKind::kUnsigned:
    case velreg::ValueKind::kSigned: {
      if (py::isinstance<py::bool_>(obj) || !py::isinstance<py::int_>(obj))
        throw py::type_error(std::string(info->name) + " takes an int");
      py::int_ n = py::reinterpret_borrow<py::int_>(obj);
      try {
        if (n >= py::int_(0)) return Value::Unsigned(type, n.cast<uint64_t>());
        return Value::Integer(type, n.cast<int64_t>());
      } catch (const py::cast_error&) {
        throw py::value_error(std::string(py::str(n)) + " does not fit " + info->name);
      } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
      }
    }
    case velreg::ValueKind::kText: {
      if (!py::isinstance<py::str>(obj) && !py::isinstance<py::bytes>(obj))
        throw py::type_error(std::string(info->name) + " takes a str or bytes");
      try {
        return Value::Text(obj.cast<std::string>(), type);
      } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
      }
    }
    case velreg::ValueKind::kWideText: {
      if (!py::isinstance<py::str>(obj)) throw py::type_error(std::string(info->name) + " takes a str");
      auto units = velreg::Utf8ToUtf16(obj.cast<std::string>());
      if (!units) throw py::value_error("text is not valid Unicode");
      return Value::WideText(*units, type);
    }
    case velreg::ValueKind::kBytes: {
      if (py::isinstance<py::str>(obj)) throw py::type_error(std::string(info->name) + " takes bytes");
      std::string raw = py::bytes(py::reinterpret_borrow<py::object>(obj)).cast<std::string>();
      return Value::Bytes(std::vector<uint8_t>(raw.begin(), raw.end()), type);
    }
    case velreg::ValueKind::kNone:
      break;
  }
  throw py::value_error("type " + std::to_string(type) + " has no value");
}

// Interface Value -> Python object (int, bool, str or bytes).
py::object FromValue(const velreg::Value& v) {
  const velreg::TypeInfo* info = v.info();
  const auto& d = v.data();
  // Built up front because it is the fallback for several cases: an unknown type code, text that
  // does not decode, and the kinds that have no closer Python type. Reading therefore yields the
  // stored bytes instead of failing on them.
  py::bytes raw(reinterpret_cast<const char*>(d.data()), d.size());
  if (info == nullptr) return raw;
  switch (info->kind) {
    case velreg::ValueKind::kBool:
      return py::bool_(v.as_bool());
    case velreg::ValueKind::kUnsigned:
      return py::int_(v.as_unsigned());
    case velreg::ValueKind::kSigned:
      return py::int_(v.as_signed());
    case velreg::ValueKind::kText: {
      std::string s = v.as_text();
      if (!velreg::IsValidUtf8(s)) return raw;  // not text a str can hold
      return py::str(s);
    }
    case velreg::ValueKind::kWideText: {
      auto s = velreg::Utf16ToUtf8(v.as_wide_text());
      if (!s) return raw;
      return py::str(*s);
    }
    case velreg::ValueKind::kBytes:
    case velreg::ValueKind::kNone:
      break;
  }
  return raw;
}

// Runs `f` without the GIL, turning client errors into the package's
// exception classes once the GIL is back.
template <typename F>
auto Unlocked(F&& f) -> decltype(f()) {
  // The guard takes the GIL back when this scope ends, by return or by exception, so the exception
  // translator runs with it held. The result of `f` is made before that, so neither `f` nor its
  // return type may involve Python objects; callers convert afterwards.
  py::gil_scoped_release release;
  return f();
}

velreg::OpenOptions Options(bool writable, bool create_new, bool hash_names, const std::string& start,
                            uint32_t max_decoded = velreg::kDefaultMaxDecodedBytes,
                            uint64_t max_load_memory = velreg::kDefaultMaxLoadMemory) {
  velreg::OpenOptions o;
  o.max_decoded_bytes = max_decoded;
  o.max_load_memory = max_load_memory;
  o.writable = writable;
  o.create_new = create_new;
  o.replace_existing = create_new;  // open() asks for a fresh tree only when meant (replace, or no file)
  o.hash_names = hash_names;
  o.start_path = start;
  o.write_back = false;  // the Python side writes explicitly, so a failed block writes nothing
  return o;
}

}  // namespace

PYBIND11_MODULE(_velreg, m) {
  m.doc() = "Native half of the velreg module; use the velreg package.";
  m.attr("__version__") = VELREG_VERSION;

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const velreg::Error& e) {
      RaiseError(e);
    } catch (const velreg::FormatError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  m.def("_set_error_classes", [](py::dict classes) { ErrorClasses() = classes; });
  m.attr("codes") = ResultCodes();
  m.def("result_name", &velreg::ResultName);
  // The client's own mapping of a result code to its kind of error, raised
  // here so the package's tests can check every kind's class.
  m.def("_raise", [](uint32_t code, const std::string& context) { velreg::RaiseError(code, context); });
  m.attr("DEFAULT_MAX_DECODED") = velreg::kDefaultMaxDecodedBytes;
  m.attr("DEFAULT_MAX_LOAD_MEMORY") = velreg::kDefaultMaxLoadMemory;

  py::class_<velreg::Value>(m, "_Value")
      .def_property_readonly("type", &velreg::Value::type)
      .def_property_readonly("value", [](const velreg::Value& v) { return FromValue(v); })
      .def_property_readonly("raw", [](const velreg::Value& v) {
        return py::bytes(reinterpret_cast<const char*>(v.data().data()), v.data().size());
      });

  m.def("_make_value", [](py::handle obj, py::object type) { return ToValue(obj, type); },
        py::arg("obj"), py::arg("type") = py::none());

  py::class_<velreg::Key>(m, "_Key")
      .def_property_readonly("name", [](const velreg::Key& k) { return k.name(); })
      .def_property_readonly("path", [](const velreg::Key& k) { return k.full_path(); })
      .def("subkey_count", &velreg::Key::subkey_count)
      .def("value_count", &velreg::Key::value_count)
      .def("subkeys", [](const velreg::Key& k) { return Unlocked([&] { return k.subkeys(); }); })
      .def("values", [](const velreg::Key& k) {
        // The visit's views are packed into one buffer without the
        // interpreter's lock, and become Python objects once it is back.
        struct Packed {
          size_t name, name_len, data, data_len;
          uint32_t type;
        };
        std::string bytes;
        std::vector<Packed> packed;
        Unlocked([&] {
          k.visit_values([&](const velreg::ValueView& v) {
            packed.push_back({bytes.size(), v.name.size(), bytes.size() + v.name.size(), v.data.size(), v.type});
            bytes.append(v.name);
            bytes.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
          });
        });
        py::list out(packed.size());
        for (size_t i = 0; i < packed.size(); ++i) {
          const Packed& p = packed[i];
          const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + p.data;
          out[i] = py::make_tuple(py::str(bytes.data() + p.name, p.name_len),
                                  velreg::Value(p.type, std::vector<uint8_t>(data, data + p.data_len)));
        }
        return out;
      })
      .def("open", [](const velreg::Key& k, const std::string& path, bool create) {
        return Unlocked([&] { return k.open(path, create); });
      }, py::arg("path"), py::arg("create") = false)
      .def("find", [](const velreg::Key& k, const std::string& path) {
        return Unlocked([&] { return k.find(path); });
      })
      .def("get", [](const velreg::Key& k, const std::string& name) { return k.find_value(name); })
      .def("set", [](const velreg::Key& k, const std::string& name, const velreg::Value& v) {
        Unlocked([&] { k.set(name, v); });
      })
      .def("remove_value", [](const velreg::Key& k, const std::string& name) {
        Unlocked([&] { k.remove_value(name); });
      })
      .def("replace_value", [](const velreg::Key& k, const std::string& name, const velreg::Value& v) {
        Unlocked([&] { k.replace_value(name, v); });
      })
      .def("rename_value", [](const velreg::Key& k, const std::string& name, const std::string& new_name) {
        Unlocked([&] { k.rename_value(name, new_name); });
      })
      .def("remove", [](const velreg::Key& k, const std::string& path) {
        Unlocked([&] { k.remove(path); });
      })
      .def("copy_to", [](const velreg::Key& k, const velreg::Key& dst) {
        Unlocked([&] { k.copy_to(dst); });
      })
      .def("export_json", [](const velreg::Key& k) {
        return Unlocked([&] { return velreg::ExportJson(k.read()); });
      })
      .def("import_json", [](const velreg::Key& k, const std::string& text) {
        Unlocked([&] { k.write(velreg::ImportJson(text)); });
      });

  py::class_<velreg::Registry>(m, "_Registry")
      .def_static("open_file", [](const std::string& path, bool writable, bool create, bool replace,
                                  bool hash_names, const std::string& start, uint32_t lock_wait_ms,
                                  uint32_t max_decoded, uint64_t max_load_memory) {
        auto o = Options(writable, replace, hash_names, start, max_decoded, max_load_memory);
        o.create_if_missing = create && !replace;
        o.lock_wait_ms = lock_wait_ms;
        return Unlocked([&] { return velreg::Registry::OpenFile(path, o); });
      })
      .def_static("in_memory", [](bool hash_names, const std::string& start, uint32_t max_decoded) {
        auto o = Options(true, true, hash_names, start, max_decoded);
        return Unlocked([&] { return velreg::Registry::InMemory(o); });
      })
      .def_static("from_image", [](py::bytes image, bool writable, bool hash_names, const std::string& start,
                                   uint32_t max_decoded, uint64_t max_load_memory) {
        std::string raw = image;
        auto o = Options(writable, false, hash_names, start, max_decoded, max_load_memory);
        return Unlocked([&] {
          return velreg::Registry::FromImage(std::vector<uint8_t>(raw.begin(), raw.end()), o);
        });
      })
      .def("root", &velreg::Registry::root)
      .def("changed", &velreg::Registry::changed)
      .def("flush", [](velreg::Registry& r, bool force) { Unlocked([&] { r.flush(force); }); })
      .def("image", [](velreg::Registry& r) {
        std::vector<uint8_t> img = Unlocked([&] { return r.image(); });
        return py::bytes(reinterpret_cast<const char*>(img.data()), img.size());
      })
      .def("reload", [](velreg::Registry& r) { Unlocked([&] { r.reload(); }); })
      .def("close", [](velreg::Registry& r) { Unlocked([&] { r.close(); }); });

  // The edit runs with the GIL held, over a registry that lives only for
  // that run; the Python side stops using it when the edit returns.
  m.def("_update", [](const std::string& path, py::function edit, bool create, bool hash_names,
                      uint32_t lock_wait_ms, uint32_t max_tries) {
    auto o = Options(true, false, hash_names, "");
    o.create_if_missing = create;
    o.lock_wait_ms = lock_wait_ms;
    velreg::UpdateOptions u;
    u.max_tries = max_tries;
    return Unlocked([&] {
      return velreg::Update(
          path,
          [&](velreg::Registry& r) {
            py::gil_scoped_acquire gil;
            edit(py::cast(&r, py::return_value_policy::reference));
          },
          o, u);
    });
  });
}
