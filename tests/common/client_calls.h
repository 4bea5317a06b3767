// Small helpers of the client API tests: writable open options, and the
// module result code a call fails with.
#ifndef VELREG_TESTS_COMMON_CLIENT_CALLS_H
#define VELREG_TESTS_COMMON_CLIENT_CALLS_H

#include <cstdint>
#include <functional>

#include "client/velreg.h"

namespace velreg::client_test {

inline OpenOptions Writable() {
  OpenOptions o;
  o.writable = true;
  return o;
}

// The code of the velreg::Error `f` throws; 0 when it returns.
inline uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  return 0;
}

}  // namespace velreg::client_test

#endif  // VELREG_TESTS_COMMON_CLIENT_CALLS_H
