#include "vigil/src/state/state_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "kit/format.h"
#include "kit/io.h"
#include "vigil/src/engine/input_file.h"
#include "vigil/src/engine/text.h"
#include "vigil/src/json/tree.h"
#include "vigil/src/state/record_json.h"

namespace vigil::state {

namespace {

using engine::EpisodeTracker;

constexpr size_t kWriteBuffer = 8192;

// The errno behind a failed write; a write that took nothing counts as EIO.
int errno_of(const kit::Error& err) {
  const int code = kit::ErrnoOf(err);
  return code != 0 ? code : EIO;
}

kit::Error empty_path() { return kit::NewError("caminho do estado vazio"); }

// A sink over a file descriptor behind a fixed write buffer, refusing to
// take more than `max_bytes` in all.
class BufferedFileSink : public ByteSink {
 public:
  BufferedFileSink(int fd, size_t max_bytes, size_t episodes) : fd_(fd), max_(max_bytes), episodes_(episodes) {
    buf_.reserve(kWriteBuffer);
  }

  kit::Error write(std::string_view bytes) override {
    total_ += bytes.size();
    if (total_ > max_) return kit::Errorf("estado maior que %d bytes (%d episódios)", max_, episodes_);
    if (buf_.size() + bytes.size() > kWriteBuffer) {
      if (kit::Error err = flush()) return err;
    }
    if (bytes.size() >= kWriteBuffer) return write_all(bytes);
    buf_.append(bytes);
    return {};
  }

  kit::Error flush() {
    kit::Error err = write_all(buf_);
    buf_.clear();
    return err;
  }

 private:
  kit::Error write_all(std::string_view bytes) {
    if (kit::Error err = kit::WriteAll(fd_, bytes)) return kit::NewError(engine::os_error_text(errno_of(err)));
    return {};
  }

  int fd_;
  size_t max_;
  size_t episodes_;
  size_t total_ = 0;
  std::string buf_;
};

int full_flush(int fd) {
  for (;;) {
#ifdef __APPLE__
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The text of a tracker under way: the pieces of `write_state_json`
// append to it, and it goes to the sink whenever a piece asks, so that the
// whole tracker is never held in memory at once.
class StateWriter {
 public:
  explicit StateWriter(ByteSink& sink) : sink_(sink) {}

  // The key of the next field, after "{" or ",".
  void key(std::string_view k) {
    out += first_ ? '{' : ',';
    first_ = false;
    json::append_string(out, k);
    out += ':';
  }
  void u64(std::string_view k, uint64_t v) {
    key(k);
    json::append_uint(out, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      json::append_string(out, *v);
    } else {
      out += "null";
    }
  }
  void list(const std::vector<int64_t>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      json::append_int(out, v[i]);
    }
    out += ']';
  }

  // Hands the text built so far to the sink.
  kit::Error drain() {
    kit::Error err = sink_.write(out);
    out.clear();
    return err;
  }
  // The same once the text has grown to a write buffer's worth.
  kit::Error drain_when_full() { return out.size() >= kWriteBuffer ? drain() : kit::Error(); }
  // Closes the tracker's object and hands the rest to the sink.
  kit::Error finish() {
    out += '}';
    return drain();
  }

  std::string out;

 private:
  ByteSink& sink_;
  bool first_ = true;
};

// The members of a JSON object, `write_member` writing each one's value.
// Everything it calls whose body the compiler sees is inlined into its
// loop: the loop runs once per episode, and the state is written whole on
// every save. The episodes' writer (detail::write_episode, in
// record_json.cpp) is among them only when the unity build compiles that
// file and this one as one unit, as the library's two files are by
// default; with -DVELMO_UNITY=OFF it stays a call, and only the members'
// writers and the JSON helpers seen here are inlined.
template <class Map, class WriteMember>
[[gnu::flatten]] kit::Error write_object(StateWriter& w, const Map& map, WriteMember write_member) {
  w.out += '{';
  bool first = true;
  for (const auto& entry : map) {
    if (!first) w.out += ',';
    first = false;
    json::append_string(w.out, entry.first);
    w.out += ':';
    if (kit::Error err = write_member(entry.second)) return err;
  }
  w.out += '}';
  return {};
}

// "episodes", handed on a write buffer at a time.
kit::Error write_episodes(StateWriter& w, const EpisodeTracker& t) {
  w.key("episodes");
  return write_object(w, t.episodes, [&w](const engine::Episode& e) {
    detail::write_episode(w.out, e);
    return w.drain_when_full();
  });
}

// "episode_index", handed on a write buffer at a time.
kit::Error write_episode_index(StateWriter& w, const EpisodeTracker& t) {
  w.key("episode_index");
  return write_object(w, t.episode_index, [&w](const std::string& task_id) {
    json::append_string(w.out, task_id);
    return w.drain_when_full();
  });
}

// The counters, "events" to "duplicate_effects".
void write_counters(StateWriter& w, const EpisodeTracker& t) {
  w.u64("events", t.events);
  w.u64("decisions", t.decisions);
  w.u64("seq", t.seq);
  w.u64("finished", t.finished);
  w.u64("completed", t.completed);
  w.u64("failed", t.failed);
  w.u64("cancelled", t.cancelled);
  w.u64("interrupted", t.interrupted);
  w.u64("verified", t.verified);
  w.u64("unverified", t.unverified);
  w.u64("blocked", t.blocked);
  w.u64("anomalies", t.anomalies);
  w.u64("duplicate_effects", t.duplicate_effects);
}

// The run's budget limits and the overruns found.
void write_run_budget(StateWriter& w, const EpisodeTracker& t) {
  w.key("budget");
  detail::write_budget(w.out, t.budget);
  w.key("budget_ms");
  if (t.budget_ms) {
    json::append_int(w.out, *t.budget_ms);
  } else {
    w.out += "null";
  }
  w.u64("budget_exceeded", t.budget_exceeded);
  w.key("budget_exceeded_by");
  (void)write_object(w, t.budget_exceeded_by, [&w](uint64_t n) {
    json::append_uint(w.out, n);
    return kit::Error();
  });
}

// The sample lists, each handed on as soon as it is written.
kit::Error write_samples(StateWriter& w, const EpisodeTracker& t) {
  w.key("queue_samples");
  w.list(t.queue_samples);
  if (kit::Error err = w.drain()) return err;
  w.key("duration_samples");
  w.list(t.duration_samples);
  if (kit::Error err = w.drain()) return err;
  w.key("phase_samples");
  return write_object(w, t.phase_samples, [&w](const std::vector<int64_t>& samples) {
    w.list(samples);
    return w.drain();
  });
}

// The run's settings and the bookkeeping of the event stream and the
// journal.
void write_settings(StateWriter& w, const EpisodeTracker& t) {
  w.boolean("require_evidence", t.require_evidence);
  w.boolean("enforce_budget", t.enforce_budget);
  w.text("worker_version", t.worker_version);
  w.text("last_event_id", t.last_event_id);
  w.u64("journal_records", t.journal_records);
}
}  // namespace

kit::Result<EpisodeTracker> read_tracker_json(std::string_view text) {
  // Each episode becomes its record as soon as it is parsed, so the parse
  // tree of the whole file (many times its size) is never built: the tree
  // keeps the rest, and the errors come in the same order as reading the
  // whole tree would give them.
  json::Reader reader(text);
  detail::ReadEpisodes read;
  const json::MemberSink sink{"episodes", [&](json::Member&& m) {
                                if (read.error) return;
                                auto episode = detail::read_episode(reader, m.value);
                                if (!episode.ok()) {
                                  read.error = episode.error();
                                  return;
                                }
                                read.episodes[std::move(m.key)] = std::move(*episode);
                              }};
  auto tree = json::parse_tree(text, json::kMaxDepth, sink);
  if (!tree.ok()) return tree.error();
  if (tree->kind == json::Node::Kind::Object) {
    for (const json::Member& m : tree->members) {
      if (m.key != "episodes") continue;
      if (m.value.kind == json::Node::Kind::Object) read.node = &m.value;
      break;
    }
  }
  return detail::read_tracker(reader, *tree, &read);
}

kit::Result<EpisodeTracker> load_state(const std::string& path, size_t max_bytes) {
  if (path.empty()) return empty_path();
  std::string text;
  if (const int err = engine::read_file(path, text, max_bytes)) {
    if (err == ENOENT) return engine::new_tracker();
    if (err == EFBIG) return kit::Errorf("estado em %s maior que %d bytes", path, max_bytes);
    return kit::Errorf("não consegui ler o estado %s: %s", path, engine::file_error_text(err));
  }
  if (!engine::valid_utf8(text)) {
    return kit::Errorf("não consegui ler o estado %s: %s", path, engine::kInvalidUtf8Text);
  }
  auto tracker = read_tracker_json(text);
  if (!tracker.ok()) return kit::Errorf("estado inválido em %s: %s", path, tracker.error().text());
  if (tracker->state_version > engine::kStateVersion) {
    return kit::Errorf("estado em %s é da versão %d e este binário entende até %d", path, tracker->state_version,
                       engine::kStateVersion);
  }
  engine::migrate_state(*tracker);
  return std::move(*tracker);
}

kit::Error write_state_json(const EpisodeTracker& t, ByteSink& sink) {
  StateWriter w(sink);
  w.u64("state_version", t.state_version);
  if (kit::Error err = write_episodes(w, t)) return err;
  if (kit::Error err = write_episode_index(w, t)) return err;
  write_counters(w, t);
  write_run_budget(w, t);
  if (kit::Error err = w.drain()) return err;
  if (kit::Error err = write_samples(w, t)) return err;
  write_settings(w, t);
  return w.finish();
}

std::string state_json(const EpisodeTracker& tracker) {
  StringSink sink;
  (void)write_state_json(tracker, sink);
  return std::move(sink.text);
}

kit::Error save_state(const std::string& path, const EpisodeTracker& tracker, size_t max_bytes) {
  if (path.empty()) return empty_path();
  const std::string tmp = path + ".tmp";
  // Whatever is found at the temporary name (the leftover of a save that
  // died, or a link planted there) is removed, never written through: the
  // file is made anew, exclusively, and a link in its place is refused.
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return kit::Errorf("não consegui gravar %s: %s", tmp, engine::os_error_text(errno));
  // A failed save leaves the temporary file where it is, with whatever was
  // written (after a failed rename, the whole new state); the target is
  // untouched.
  auto fail = [fd](kit::Error err) {
    ::close(fd);
    return err;
  };
  BufferedFileSink sink(fd, max_bytes, tracker.episodes.size());
  if (kit::Error err = write_state_json(tracker, sink)) {
    return fail(kit::Errorf("não consegui serializar o estado: %s", err.text()));
  }
  if (kit::Error err = sink.flush()) {
    return fail(kit::Errorf("não consegui gravar %s: %s", tmp, err.text()));
  }
  if (const int err = full_flush(fd)) {
    return fail(kit::Errorf("não consegui sincronizar %s: %s", tmp, engine::os_error_text(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(kit::Errorf("não consegui renomear %s para %s: %s", tmp, path, engine::os_error_text(errno)));
  }
  ::close(fd);
  return {};
}

}  // namespace vigil::state
