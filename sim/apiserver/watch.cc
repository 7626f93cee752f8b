/*
 * Delivers object changes to watch streams and in-process subscribers. Emit appends each change to
 * a bounded history and passes it to Fanout, which writes it to the matching watchers. StartWatch
 * first sends a new watcher either the history after its resource version or the current store
 * contents, then registers it for live events. TickLocked expires watchers and sends periodic
 * bookmarks. These functions change the shared history and watcher map without taking a lock
 * themselves, so callers must serialise them.
 */
#include "sim/apiserver/impl.h"

namespace sim {

void ApiServerCluster::Impl::Emit(const std::string& type, const ResourcePtr& ri, StoredPtr obj, StoredPtr old) {
  // The event is stamped with the current rv, so rv must already hold this change's version when
  // Emit is called.
  history.push_back(Event{rv, type, ri->Key(), obj, old});
  while (history.size() > opts.watch_history) {
    // Remembers the newest version dropped from history; StartWatch compares against it to decide
    // whether a replay would have gaps.
    compacted_rv = history.front().rv;
    history.pop_front();
  }
  Fanout(history.back());
  if (!subscribers.empty()) {
    StoreEvent se{type, ri->group, ri->kind, obj->obj};
    for (const auto& [id, fn] : subscribers) fn(se);
  }
}

std::string ApiServerCluster::Impl::EventLine(const Watcher& w, const std::string& type, const Stored& s) {
  if (w.table) {
    // Works on a copy because the apiVersion is rewritten for this watcher while the stored object
    // is shared with others.
    json obj = s.obj;
    obj["apiVersion"] = w.ri->ApiVersion(w.version);
    json table = {{"kind", "Table"},
                  {"apiVersion", "meta.k8s.io/v1"},
                  {"metadata", {{"resourceVersion", obj["metadata"].value("resourceVersion", "")}}},
                  {"columnDefinitions", TableColumns(*w.ri)},
                  {"rows", json::array({TableRow(*w.ri, obj, w.include_object)})}};
    return json{{"type", type}, {"object", table}}.dump() + "\n";
  }
  // Splices the object's JSON text straight into the line, which avoids serialising it again when
  // RawFor can return the stored text. The newline ends each event in the stream.
  return "{\"type\":\"" + type + "\",\"object\":" + RawFor(s, w.ri->ApiVersion(w.version)) + "}\n";
}

std::string ApiServerCluster::Impl::RawFor(const Stored& s, const std::string& api_version) {
  if (s.obj.value("apiVersion", "") == api_version) return s.raw;
  json copy = s.obj;
  copy["apiVersion"] = api_version;
  return copy.dump();
}

// Erasing during the walk relies on erase returning the next iterator, so each branch either
// erases or advances, never both.
void ApiServerCluster::Impl::Fanout(const Event& ev) {
  std::map<std::string, std::shared_ptr<const std::string>> lines;  // shared by watchers alike
  for (auto it = watchers.begin(); it != watchers.end();) {
    Watcher& w = *it->second;
    if (w.dead->load()) {
      it = watchers.erase(it);
      continue;
    }
    if (w.ri->Key() != ev.key) {
      ++it;
      continue;
    }
    std::string type = ev.type;
    // A modification is translated to what this watcher's selectors see. If a label changes from
    // app=web to app=db, a watcher on app=web gets DELETED, one on app=db gets ADDED, and one
    // matching both states keeps MODIFIED. The line carries the new object even for DELETED. An
    // event without an old object counts as not matching before.
    if (type == "MODIFIED") {
      bool now = w.Matches(ev.obj->obj);
      bool before = ev.old && w.Matches(ev.old->obj);
      if (!now && !before) {
        ++it;
        continue;
      }
      if (now && !before) type = "ADDED";
      if (!now && before) type = "DELETED";
    } else if (!w.Matches(ev.obj->obj)) {
      ++it;
      continue;
    }
    bool ok;
    // Table lines also depend on the watcher's include_object, so they are built per watcher.
    // Plain lines vary only by translated type and version, which together form the cache key.
    if (w.table) {
      ok = w.stream->Write(EventLine(w, type, *ev.obj));
    } else {
      std::string cache_key = type + "|" + w.version;
      auto& line = lines[cache_key];
      if (!line) line = std::make_shared<const std::string>(EventLine(w, type, *ev.obj));
      ok = w.stream->Write(line);
    }
    if (!ok) {
      it = watchers.erase(it);
      continue;
    }
    ++it;
  }
}

// History stays in place, so a client that reconnects can still resume from its last version.
void ApiServerCluster::Impl::DropWatchesLocked() {
  for (auto& [id, wt] : watchers) wt->stream->Close();
  watchers.clear();
}

void ApiServerCluster::Impl::StartWatch(const net::ServerRequest& r, const Target& t, std::map<std::string, std::string>& params, bool table,
                const std::string& include, const net::Responder& w) {
  auto wt = std::make_shared<Watcher>();
  // Selectors and the resource version are checked before the stream opens, while an ordinary
  // error reply is still possible. After the 200 has been sent, a failure has to travel as an
  // ERROR event.
  if (auto s = ParseSelectors(params, wt->labels, wt->fields); !s.ok()) return ReplyError(w, s);
  std::string from = params.count("resourceVersion") ? params["resourceVersion"] : "";
  int64_t from_rv = 0;
  if (!from.empty() && from != "0") {
    char* end = nullptr;
    from_rv = std::strtoll(from.c_str(), &end, 10);
    // Rejects text without digits, trailing characters such as "12x", and negative numbers.
    if (end == from.c_str() || *end != '\0' || from_rv < 0) {
      return ReplyError(w, BadRequest(fmt::format("invalid resource version: {:?}", from)));
    }
  }
  wt->id = next_watcher++;
  wt->ri = t.ri;
  wt->version = t.version;
  wt->ns = t.ns;
  wt->bookmarks = params.count("allowWatchBookmarks") && ParseBool(params["allowWatchBookmarks"]);
  wt->table = table;
  wt->include_object = include;
  wt->last_bookmark = SteadyClock::now();
  if (params.count("timeoutSeconds")) {
    // atol gives 0 for non-numeric text, which leaves the watch without a deadline.
    long secs = std::atol(params["timeoutSeconds"].c_str());
    if (secs > 0) wt->deadline = SteadyClock::now() + std::chrono::seconds(secs);
  }
  wt->stream = w.Stream(200, table ? "application/json;as=Table;v=v1;g=meta.k8s.io" : "application/json");
  if (!wt->stream) return;
  // If event 5 was the last one dropped, resuming from 5 still works because only later events are
  // needed. Resuming from 4 would miss event 5, so it gets 410 with 6 named as the oldest usable
  // version.
  if (from_rv > 0 && from_rv < compacted_rv) {
    json st = StatusJson(ApiError(410, "Expired", fmt::format("too old resource version: {} ({})", from_rv, compacted_rv + 1)));
    wt->stream->Write(json{{"type", "ERROR"}, {"object", st}}.dump() + "\n");
    wt->stream->Close();
    return;
  }
  bool initial_events = params.count("sendInitialEvents") && ParseBool(params["sendInitialEvents"]);
  if (from_rv > 0 && !initial_events) {
    // Resume: replay what happened after `from_rv`.
    for (const Event& ev : history) {
      if (ev.rv <= from_rv || ev.key != t.ri->Key()) continue;
      std::string type = ev.type;
      if (type == "MODIFIED") {
        // Must follow the same translation as Fanout, or a replayed event would differ from the
        // same event seen live.
        bool now = wt->Matches(ev.obj->obj), before = ev.old && wt->Matches(ev.old->obj);
        if (!now && !before) continue;
        if (now && !before) type = "ADDED";
        if (!now && before) type = "DELETED";
      } else if (!wt->Matches(ev.obj->obj)) {
        continue;
      }
      wt->stream->Write(EventLine(*wt, type, *ev.obj));
    }
  } else {
    // From now: the current state first, as synthetic ADDED events.
    auto bucket = store.find(t.ri->Key());
    if (bucket != store.end()) {
      // The trailing slash keeps namespace "dev" from matching keys under "dev-2". Keys sharing a
      // prefix are adjacent, so the scan starts at lower_bound and stops at the first mismatch. A
      // target without a namespace scans the whole bucket.
      std::string prefix = t.ns.empty() ? "" : t.ns + "/";
      for (auto it = bucket->second.lower_bound(prefix); it != bucket->second.end(); ++it) {
        if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (wt->Matches(it->second->obj)) wt->stream->Write(EventLine(*wt, "ADDED", *it->second));
      }
    }
    if (initial_events) {
      // Streaming lists: a bookmark marks the end of the initial state.
      json bm = {{"type", "BOOKMARK"},
                 {"object", {{"kind", t.ri->kind}, {"apiVersion", t.ri->ApiVersion(t.version)},
                             {"metadata", {{"resourceVersion", std::to_string(rv)},
                                           {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}}}};
      wt->stream->Write(bm.dump() + "\n");
    }
  }
  auto dead = wt->dead;
  // The callback captures only the shared flag, so it does not keep the watcher alive or touch the
  // map. Fanout and TickLocked remove flagged watchers later.
  wt->stream->OnClose([dead] { dead->store(true); });
  // Registered only after the backlog is written, so live events follow it in order.
  watchers[wt->id] = wt;
}

void ApiServerCluster::Impl::TickLocked() {
  auto now = SteadyClock::now();
  for (auto it = watchers.begin(); it != watchers.end();) {
    Watcher& wt = *it->second;
    if (wt.dead->load() || wt.stream->Closed()) {
      it = watchers.erase(it);
      continue;
    }
    if (wt.deadline && now >= *wt.deadline) {
      wt.stream->Close();
      it = watchers.erase(it);
      continue;
    }
    // Gives an idle client a recent version to resume from, lowering the chance that its position
    // is compacted away. StartWatch sets last_bookmark, so the first one comes after a full
    // interval.
    if (wt.bookmarks && now - wt.last_bookmark >= opts.bookmark_interval) {
      wt.last_bookmark = now;
      json bm = {{"type", "BOOKMARK"},
                 {"object", {{"kind", wt.ri->kind}, {"apiVersion", wt.ri->ApiVersion(wt.version)},
                             {"metadata", {{"resourceVersion", std::to_string(rv)}}}}}};
      wt.stream->Write(bm.dump() + "\n");
    }
    ++it;
  }
}

}  // namespace sim
