// Following a stored image as it changes: every new version of a file or an
// etcd key, in order, until the caller says stop.
//
//   velreg::WatchHandlers h;
//   h.on_start = [](const velreg::StoreVersion& v) { ... };   // current version
//   h.on_change = [](const velreg::StoreVersion& v) { ... };  // each later one
//   h.stop = [] { return interrupted; };
//   velreg::WatchStore("etcd://127.0.0.1:2379/app", h);
//
// An etcd key is followed through the server's watch stream from the
// revision after the one first read, so no version written after on_start
// is missed; a version compacted away on the server before it was streamed
// is skipped (on_notice says so) and the current one is read instead. A
// broken connection is reported through on_notice and the watch starts again
// from the revision after the last one seen, every reconnect_ms, until stop;
// no version is reported twice or left out.
//
// A file is followed through inotify on its directory: each rename over the
// file (how velreg replaces an image) or each write that closes it brings a
// version; its bytes are read then, so writes quicker than the reader may
// arrive as one version, and a version whose bytes equal the last one's is
// not reported. Revisions of a file are counted from 1 for the first
// version read.
//
// WatchStore returns when stop() is true (polled at least once a second); it
// throws velreg::Error when the store cannot be watched at all (a malformed
// name, a server unreachable at the start, a missing directory).
#ifndef VELREG_CLIENT_WATCH_H
#define VELREG_CLIENT_WATCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velreg {

struct StoreVersion {
  bool exists = false;          // false: the key or file was deleted
  std::vector<uint8_t> bytes;   // the image (empty when !exists)
  int64_t revision = 0;         // etcd modification revision; files: a count
};

struct WatchHandlers {
  std::function<void(const StoreVersion&)> on_start;
  std::function<void(const StoreVersion&)> on_change;
  std::function<void(const std::string&)> on_notice;  // watching goes on
  std::function<bool()> stop;
  int reconnect_ms = 1000;  // pause before an etcd watch connects again
};

void WatchStore(const std::string& name, const WatchHandlers& handlers);

// The versions of an etcd key the server still keeps, newest first: the
// current one (or the one at the name's @REV), then each before it back to
// the key's creation or, when the server compacted older revisions away or
// `limit` was reached, as far as it goes (*truncated then set). A missing
// key gives an empty list. Throws velreg::Error for a name that is not an
// etcd store name or a server that cannot be read.
std::vector<StoreVersion> StoreHistory(const std::string& name, size_t limit, bool* truncated);

}  // namespace velreg

#endif  // VELREG_CLIENT_WATCH_H
