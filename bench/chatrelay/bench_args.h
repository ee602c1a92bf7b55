// Small helpers shared by the chatrelay benchmark programs: their command
// line, where the build is, and the end of a program's log for an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace chatrelay_bench {

// The value after `name` on the command line, or `def`.
inline std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}

// The build directory: the benchmarks live in <build>/bench/chatrelay/.
inline std::string BuildDir(const char* argv0) {
  return std::filesystem::absolute(argv0).parent_path().parent_path().parent_path().string();
}

// The last `max` bytes of the file at `path` (all of it when shorter).
inline std::string Tail(const std::string& path, size_t max) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max ? text.substr(text.size() - max) : text;
}

}  // namespace chatrelay_bench
