// Helpers shared by the JSON and reg halves of the text forms; not part of
// the client API.
#ifndef VELREG_CLIENT_FORMAT_INTERNAL_H
#define VELREG_CLIENT_FORMAT_INTERNAL_H

#include <string>

#include "client/formats.h"

namespace velreg::format_detail {

using K = ValueKind;

[[noreturn]] inline void Fail(const std::string& what) { throw FormatError(what); }

inline const TypeInfo& KnownType(const Value& v, const std::string& value_name) {
  const TypeInfo* t = v.info();
  if (!t || t->kind == K::kNone)
    Fail("value '" + value_name + "' has type " + TypeName(v.type()) + ", which has no export form");
  return *t;
}

inline void CheckWidth(const TypeInfo& t, const Value& v, const std::string& value_name) {
  const bool fixed = t.kind == K::kUnsigned || t.kind == K::kSigned || t.kind == K::kBool;
  if (fixed && v.data().size() != t.width)
    Fail("value '" + value_name + "' of type " + t.name + " holds " + std::to_string(v.data().size()) +
         " bytes instead of " + std::to_string(t.width));
}

}  // namespace velreg::format_detail

#endif  // VELREG_CLIENT_FORMAT_INTERNAL_H
