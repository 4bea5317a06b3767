// The etcd client of a build without libcurl: names parse, every call says
// that this build cannot reach etcd.
#include "hostkit/etcd.h"
#include "hostkit/hostkit.h"

namespace hostkit::etcd {

namespace {

Status Missing() { return Status{kHostErrStoreIo, "this build has no etcd store (built without libcurl)"}; }

}  // namespace

bool Available() { return false; }

Status Get(const Address&, Version* out) {
  *out = Version{};
  return Missing();
}

Status PutIfUnchanged(const Address&, const std::vector<uint8_t>&, int64_t, int64_t*) { return Missing(); }

Status Delete(const Address&) { return Missing(); }

Status History(const Address&, size_t, std::vector<Version>* out, bool* truncated) {
  out->clear();
  *truncated = false;
  return Missing();
}

Status Watch(const Address&, int64_t, const std::function<void(const WatchEvent&)>&, const std::function<bool()>&,
             bool* compacted) {
  if (compacted) *compacted = false;
  return Missing();
}

}  // namespace hostkit::etcd
