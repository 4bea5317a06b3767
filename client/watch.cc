/*
 * Follows the changes of one store, an etcd key or a file, and hands each version it sees to the
 * caller's handlers. Both kinds of watch read the current contents first, pass them to on_start,
 * then loop on the calling thread and call on_change until stop() returns true or an error is
 * thrown. An etcd watch resumes by revision after a broken connection, while a file watch rereads
 * the file when its directory reports an event. Past versions can be listed for etcd keys alone.
 */
#include "client/watch.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "client/velreg.h"
#include "hostkit/etcd.h"
#include "hostkit/file_io.h"
#include "hostkit/hostkit.h"
#include "velmar/host_api.h"

namespace velreg {

namespace {

namespace etcd = hostkit::etcd;

bool Stopped(const WatchHandlers& h) { return h.stop && h.stop(); }

void Notice(const WatchHandlers& h, const std::string& text) {
  if (h.on_notice) h.on_notice(text);
}

// Waits about `ms`, returning early (true) when stop() says so.
bool PauseOrStop(const WatchHandlers& h, int ms) {
  // Sleeps in steps of 100 ms so that a stop is noticed within about one step. The wait rounds up:
  // 250 ms takes three steps, 300 ms in all.
  for (int waited = 0; waited < ms; waited += 100) {
    if (Stopped(h)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Stopped(h);
}

void WatchEtcd(const std::string& name, const WatchHandlers& h) {
  etcd::Address a;
  std::string why;
  if (!etcd::ParseName(name, &a, &why)) RaiseError(ERR_STORE_UNAVAILABLE, why);
  etcd::Version v;
  etcd::Status st = etcd::Get(a, &v);
  if (!st.ok()) RaiseError(st.code, "watch '" + name + "': " + st.message);
  StoreVersion current{v.exists, std::move(v.value), v.mod_revision};
  if (h.on_start) h.on_start(current);
  // Every change after the read has a revision above the cluster's revision
  // at the read.
  int64_t next = v.revision + 1;
  while (!Stopped(h)) {
    bool compacted = false;
    st = etcd::Watch(
        a, next,
        [&](const etcd::WatchEvent& e) {
          // Moves past the event before the handler runs, so a later reconnect neither repeats nor
          // skips one: after an event at revision 42 the next watch starts at 43.
          next = e.mod_revision + 1;
          StoreVersion nv{!e.deleted, e.value, e.mod_revision};
          if (h.on_change) h.on_change(nv);
        },
        [&] { return Stopped(h); }, &compacted);
    if (st.ok() || Stopped(h)) return;
    if (compacted) {
      // The revisions asked for are gone; the current version stands in for
      // them.
      etcd::Version now;
      const etcd::Status gs = etcd::Get(a, &now);
      if (gs.ok()) {
        Notice(h, st.message + "; versions in between were skipped");
        // An unchanged key was already reported: with next at 43, a key last modified at 40 is not
        // sent again. A missing key is reported without that test.
        if (now.mod_revision >= next || (!now.exists)) {
          StoreVersion nv{now.exists, std::move(now.value), now.mod_revision};
          if (h.on_change) h.on_change(nv);
        }
        next = now.revision + 1;
        continue;
      }
      // The notice below then names the newer failure, and next stays put, so the retry asks for
      // the same revisions.
      st = gs;
    }
    Notice(h, st.message + "; watching again from revision " + std::to_string(next));
    if (PauseOrStop(h, h.reconnect_ms)) return;
  }
}

#ifdef __linux__
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void WatchFile(const std::string& path, const WatchHandlers& h) {
  const size_t slash = path.rfind('/');
  // "app.vreg" gives ".", "/app.vreg" gives "/" and "data/app.vreg" gives "data".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd in{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  if (in.fd < 0) throw Error(ERR_FAILED, "watch '" + path + "': inotify: " + ::strerror(errno));
  // The directory is watched, not the file: velreg replaces an image by
  // renaming a new file over it, which a watch on the old file never sees.
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
  // The watch must be in place before the first read below; a change made between the two is then
  // queued instead of lost.
  if (::inotify_add_watch(in.fd, dir.c_str(), mask) < 0)
    RaiseError(ERR_STORE_UNAVAILABLE, "watch '" + path + "': directory '" + dir + "': " + ::strerror(errno));
  StoreVersion last;
  // A file has no revision of its own, so this is a local count: 1 for the state at the start, one
  // more for each reported change.
  last.revision = 1;
  last.exists = hostkit::ReadFileContents(path, &last.bytes);
  if (!last.exists) last.bytes.clear();
  if (h.on_start) h.on_start(last);
  alignas(struct inotify_event) char buf[8192];
  while (!Stopped(h)) {
    pollfd p{in.fd, POLLIN, 0};
    // The timeout lets the loop ask stop() about five times a second while nothing happens.
    const int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) throw Error(ERR_FAILED, "watch '" + path + "': poll: " + ::strerror(errno));
    if (n <= 0) continue;
    bool touched = false;
    // Empties the queue, so a burst of events costs one reread. The descriptor is non-blocking,
    // which is what ends this loop once nothing is left.
    for (;;) {
      const ssize_t got = ::read(in.fd, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
          RaiseError(ERR_STORE_UNAVAILABLE, "watch '" + path + "': directory '" + dir + "' went away");
        // Events about the directory itself carry no name and have len 0.
        if (e->len > 0 && base == e->name) touched = true;
        // Records vary in size: len counts the name with its padding.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (!touched) continue;
    StoreVersion nv;
    nv.exists = hostkit::ReadFileContents(path, &nv.bytes);
    if (!nv.exists) nv.bytes.clear();
    // Rewriting the file with the same bytes is no change and uses up no revision.
    if (nv.exists == last.exists && nv.bytes == last.bytes) continue;
    nv.revision = last.revision + 1;
    if (h.on_change) h.on_change(nv);
    last = std::move(nv);
  }
}
#else
void WatchFile(const std::string& path, const WatchHandlers&) {
  throw Error(ERR_FAILED, "watch '" + path + "': files can be watched only on Linux");
}
#endif

}  // namespace

std::vector<StoreVersion> StoreHistory(const std::string& name, size_t limit, bool* truncated) {
  etcd::Address a;
  std::string why;
  if (!etcd::IsName(name)) throw Error(ERR_BAD_PARAMETER, "history of '" + name + "': only an etcd key keeps one");
  if (!etcd::ParseName(name, &a, &why)) RaiseError(ERR_STORE_UNAVAILABLE, why);
  std::vector<etcd::Version> found;
  const etcd::Status st = etcd::History(a, limit, &found, truncated);
  if (!st.ok()) RaiseError(st.code, "history of '" + name + "': " + st.message);
  std::vector<StoreVersion> out;
  out.reserve(found.size());
  for (auto& v : found) out.push_back(StoreVersion{true, std::move(v.value), v.mod_revision});
  return out;
}

void WatchStore(const std::string& name, const WatchHandlers& handlers) {
  if (etcd::IsName(name)) WatchEtcd(name, handlers);
  else WatchFile(name, handlers);
}

}  // namespace velreg
