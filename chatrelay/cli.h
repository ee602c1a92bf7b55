// The command line and environment of chatrelay, kept apart from main so
// the rules can be tested without starting the program.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace chatrelay::cli {

struct Flags {
  std::string data;
  std::string addr = "127.0.0.1:0";
};

// How parsing ended: run with the flags, print help and exit 0, or print
// the problem with the usage and exit 2.
struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  std::string problem;
};

// Lexical path cleaning: one "/" between elements, "." removed, ".."
// resolved where it can be.
std::string CleanPath(std::string_view path);

// $VELMO_WHATSAPP_DATA when set and not empty; else ${TMPDIR:-/tmp} joined
// with "velmo-whatsapp".
std::string DefaultDataDir(const char* velmo_data, const char* tmpdir);

// Flags "-data" and "-addr" with one or two dashes, value after a blank or
// "="; parsing stops at the first non-flag argument or after "--".
ParseOutcome ParseFlags(const std::vector<std::string>& args, const std::string& default_data);

std::string Usage(const std::string& program, const std::string& default_data);

// Splits "host:port" ("[v6]:port" for IPv6). False when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The hosts the gateway may listen on.
bool IsLoopbackHost(std::string_view host);

// A listen port: empty, or decimal digits whose value is at most 65535 (the
// resolver would otherwise wrap a larger number onto another port).
bool ValidPort(std::string_view port);

// Creates `path` and its missing parents with mode 0700.
kit::Error MakeDataDir(const std::string& path);

// The data directory holds the account's keys, so it is used only when this
// process's user alone controls it. Refuses the directory, and session.db
// (with its side files -journal, -wal and -shm) and state.json in it, when
// another user owns one of them or group or others may write it; a symbolic
// link must belong to this user (or root) and its target passes the same
// checks. Entries that others may only read are narrowed to the owner (mode
// & 0700). Missing files are fine.
kit::Error SecureDataDir(const std::string& path);

}  // namespace chatrelay::cli
