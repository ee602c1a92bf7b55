/*
 * Turns arguments and environment values into a data directory and a listen address, and prepares
 * that directory on disk. The parsing half works on strings alone: ParseFlags starts from the
 * default path it is given, and an address is judged by SplitHostPort, then by IsLoopbackHost and
 * ValidPort on its two parts. The other half touches the file system, where MakeDataDir has to run
 * before SecureDataDir, because the latter reports a missing directory as an error.
 */
#include "chatrelay/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kit/format.h"

namespace chatrelay::cli {

// Keeps a stack of elements: "/var//tmp/./x/.." pushes var, tmp and x, pops x and gives
// "/var/tmp". The disk is not consulted, so a symbolic link before ".." is not resolved.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." already kept cannot be cancelled by the next, so "../.." stays whole; at the root
      // it is dropped, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DefaultDataDir(const char* velmo_data, const char* tmpdir) {
  // An explicit directory is returned as given, without CleanPath.
  if (velmo_data != nullptr && *velmo_data != '\0') return velmo_data;
  std::string tmp = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return CleanPath(tmp + "/velmo-whatsapp");
}

std::string Usage(const std::string& program, const std::string& default_data) {
  return "Usage of " + program +
         ":\n"
         "  -addr string\n"
         "    \tendereço HTTP de loopback (default \"127.0.0.1:0\")\n"
         "  -data string\n"
         "    \tdiretório de sessão e estado do gateway (default \"" +
         default_data + "\")\n";
}

ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& default_data) {
  ParseOutcome out;
  out.flags.data = default_data;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and ends the flags like a plain argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.kind = ParseOutcome::kError;
      out.problem = "bad flag syntax: " + a;
      return out;
    }
    // An optional keeps "-data=", which sets an empty value, apart from "-data", which takes the
    // next argument.
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      return out;
    }
    if (name != "data" && name != "addr") {
      out.kind = ParseOutcome::kError;
      out.problem = "flag provided but not defined: -" + name;
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.kind = ParseOutcome::kError;
        out.problem = "flag needs an argument: -" + name;
        return out;
      }
      // The next argument is taken even when it starts with a dash, and `++i` keeps it from being
      // parsed as a flag. A repeated flag overwrites the earlier value.
      value = args[++i];
    }
    (name == "data" ? out.flags.data : out.flags.addr) = *value;
  }
  return out;
}

// The outputs may already be written when this returns false, so use them only on true. An empty
// host or port passes: ":8080" splits into "" and "8080".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (addr.empty()) return false;
  if (addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return host.find('[') == std::string::npos && port.find(':') == std::string::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  // An unbracketed host with a colon of its own ("::1:80") is ambiguous.
  if (host.find(':') != std::string::npos || host.find('[') != std::string::npos ||
      host.find(']') != std::string::npos || port.find(']') != std::string::npos)
    return false;
  return true;
}

bool IsLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

bool ValidPort(std::string_view port) {
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps `value` from overflowing on long input: "4294967376" fails
    // at its sixth digit, 429496.
    if (value > 65535) return false;
  }
  return true;
}

// Recurses towards the root until a parent exists, then creates directories on the way back. An
// existing directory keeps its mode.
kit::Error MakeDataDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return kit::Error();
    return kit::NewError("mkdir " + path + ": not a directory");
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (kit::Error err = MakeDataDir(path.substr(0, slash))) return err;
  }
  // EEXIST is tolerated because something else may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return kit::NewError("mkdir " + path + ": " + std::string(strerror(errno)));
  }
  return kit::Error();
}

namespace {

// Reads errno, so call it directly after the failed system call.
kit::Error StatError(std::string_view op, const std::string& path) {
  return kit::NewError(kit::Sprintf("%s %s: %s", op, path, std::string(strerror(errno))));
}

kit::Error NotOurs(const std::string& path, uid_t uid) {
  return kit::NewError(kit::Sprintf("%s pertence a outro usuário (uid %s)", path, std::to_string(uid)));
}

}  // namespace

kit::Error SecureDataDir(const std::string& path) {
  const uid_t me = ::geteuid();
  // The directory comes first, so its files are looked at only once it has passed.
  std::vector<std::string> entries = {path};
  for (const char* name : {"/session.db", "/session.db-journal", "/session.db-wal", "/session.db-shm", "/state.json"}) {
    entries.push_back(path + name);
  }
  for (const std::string& entry : entries) {
    const bool is_dir = entry == path;
    struct stat st;
    // lstat shows the link itself, whose owner has to be checked before its target.
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT && !is_dir) continue;
      return StatError("lstat", entry);
    }
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns the link can point it elsewhere at any time.
      if (st.st_uid != me && st.st_uid != 0) return NotOurs(entry, st.st_uid);
      // Overwrites `st`, so the owner and mode checks below judge the target. A dangling link
      // counts as a missing file.
      if (::stat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT && !is_dir) continue;
        return StatError("stat", entry);
      }
    }
    if (st.st_uid != me) return NotOurs(entry, st.st_uid);
    // Refused rather than narrowed, since a chmod would not undo what others may already have
    // written.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return kit::NewError(
          kit::Sprintf("%s pode ser alterado por outros usuários (modo %s)", entry, std::string(mode)));
    }
    // Only read and execute bits can be left for others here: 0644 becomes 0600 and 0755 becomes
    // 0700. chmod follows a link, so the target is what changes.
    if ((st.st_mode & 077) != 0 && ::chmod(entry.c_str(), st.st_mode & 0700) != 0) return StatError("chmod", entry);
  }
  return kit::Error();
}

}  // namespace chatrelay::cli
