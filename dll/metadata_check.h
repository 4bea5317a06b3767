// A host's check of a module's metadata block, as read from the module's
// file: field by field against the layout drawn in host/module.h, with the
// check value recomputed here. Nothing of the module's own code is used.
//
//   for (const std::string& p : CheckModuleMetadata(block)) report(p);
#ifndef VELREG_DLL_METADATA_CHECK_H
#define VELREG_DLL_METADATA_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

// One line per field that differs; empty when the block is as expected.
std::vector<std::string> CheckModuleMetadata(const std::vector<uint8_t>& block);

#endif  // VELREG_DLL_METADATA_CHECK_H
