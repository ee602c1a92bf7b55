// A preload that writes down every statement a process runs on its
// session.db: one line per statement (the thread, the connection, the text
// with its parameters unbound, so no key or record bytes reach the file).
// For counting what a path does to the store:
//
//   export SQLTRACE_OUT=/path/to/dir/trace
//   LD_PRELOAD=$PWD/build/bench/store/libsqltrace.so build/bench/receive/receive_bench
//
// The lines go to "$SQLTRACE_OUT.<pid>", created new (mode 0600): an existing
// file or a symbolic link of that name is never followed nor overwritten, and
// the process is told so on stderr and runs untraced. Without SQLTRACE_OUT
// nothing is traced (there is no default name to guess). A forked child that
// runs statements writes to a file of its own, "$SQLTRACE_OUT.<its pid>",
// never into its parent's.
//
// Only connections opened with sqlite3_open_v2 on a path naming "session"
// are traced. Every line is flushed under one lock, so take no timings with
// the preload loaded: it is for statement counts only.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex out_mu;
FILE* out = nullptr;
pid_t out_pid = 0;    // the process that opened out
bool failed = false;  // this process could not open its file: trace nothing

// Opens "$SQLTRACE_OUT.<pid>" for this process; false (said once on stderr)
// when it cannot.
bool OpenOutLocked() {
  const pid_t pid = ::getpid();
  if (out != nullptr && out_pid == pid) return true;
  if (out != nullptr) {
    // Forked: the inherited stream is the parent's file. Every line was
    // flushed, so closing this process's copy writes nothing into it.
    std::fclose(out);
    out = nullptr;
    failed = false;
  }
  if (failed && out_pid == pid) return false;
  out_pid = pid;
  failed = true;
  const char* base = std::getenv("SQLTRACE_OUT");
  if (base == nullptr || *base == '\0') {
    std::fprintf(stderr, "sqltrace: SQLTRACE_OUT is not set; no statements are traced\n");
    return false;
  }
  const std::string name = std::string(base) + "." + std::to_string(pid);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "sqltrace: cannot create %s: %s; no statements are traced\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  out = ::fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    std::fprintf(stderr, "sqltrace: cannot open %s: %s; no statements are traced\n", name.c_str(),
                 std::strerror(errno));
    return false;
  }
  failed = false;
  return true;
}

int OnStatement(unsigned type, void* conn, void*, void* text) {
  if (type != SQLITE_TRACE_STMT) return 0;
  std::lock_guard<std::mutex> lk(out_mu);
  if (!OpenOutLocked()) return 0;
  std::fprintf(out, "%ld %p ", static_cast<long>(::syscall(SYS_gettid)), conn);
  for (const char* c = static_cast<const char*>(text); *c != '\0'; c++) std::fputc(*c == '\n' ? ' ' : *c, out);
  std::fputc('\n', out);
  std::fflush(out);
  return 0;
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* path, sqlite3** db, int flags, const char* vfs) {
  using Open = int (*)(const char*, sqlite3**, int, const char*);
  static const Open kReal = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  if (kReal == nullptr) {
    // No SQLite behind the preload: the open fails rather than calling nothing.
    const char* why = ::dlerror();
    std::fprintf(stderr, "sqltrace: the real sqlite3_open_v2 was not found (%s)\n",
                 why != nullptr ? why : "no error text");
    if (db != nullptr) *db = nullptr;
    return SQLITE_ERROR;
  }
  const int rc = kReal(path, db, flags, vfs);
  if (rc == SQLITE_OK && path != nullptr && std::strstr(path, "session") != nullptr) {
    sqlite3_trace_v2(*db, SQLITE_TRACE_STMT, OnStatement, *db);
  }
  return rc;
}
