// The JSON object of one value, shared by the JSON export and the velreg
// tool's --json output, so both speak one schema. Part of the build's
// internal interface (it needs nlohmann::json), not of the installed API.
//
//   VALUE = {"name": TEXT, "type": CODE, ["type_name": NAME,] "value": ...}
//
// With `type_names`, "type_name" carries the table's name for the code. With
// `qword_strings`, integers of the 8-byte types are decimal strings, for
// readers that hold every number as a double. Reading accepts a type name
// (any case) for "type", and an integer given as a string.
#ifndef VELREG_CLIENT_JSON_VALUE_H
#define VELREG_CLIENT_JSON_VALUE_H

#include <nlohmann/json.hpp>

#include <string>

#include "client/formats.h"

namespace velreg {

struct JsonValueOptions {
  bool type_names = false;
  bool qword_strings = false;
};

// A name as a JSON string, or {"bytes_hex": HEX} when it is not UTF-8.
nlohmann::ordered_json NameToJson(const std::string& name);
// Throws FormatError for a value that has no export form.
nlohmann::ordered_json ValueToJson(const ValueEntry& e, const JsonValueOptions& options = {});
// The value of a VALUE object; throws FormatError naming what is wrong.
Value ValueFromJson(const nlohmann::ordered_json& j, const std::string& name);

// The export document ({"velreg": 1, "root": KEY}) with the given value
// options; ExportJson(tree) uses the defaults.
std::string ExportJson(const KeyTree& tree, const JsonValueOptions& options);

}  // namespace velreg

#endif  // VELREG_CLIENT_JSON_VALUE_H
