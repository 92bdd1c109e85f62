// SPDX-License-Identifier: MIT
// Small process and timing helpers for the end-to-end benchmark: run a
// command and time it from spawn to reaping, capture its output, private
// scratch directories.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Nanos(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The median of `values` (the mean of the middle two for an even count); 0
// when empty.
double Median(std::vector<double> values);

// NAME=VALUE entries.
using Env = std::vector<std::string>;
Env CurrentEnv();
void SetEnv(Env* env, const std::string& name, const std::string& value);

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  Env env;
};

// Wall nanoseconds from spawning to reaping, standard streams on /dev/null;
// -1 when it could not run or did not exit with status 0.
double RunTimed(const Command& command);

// Its standard output (empty when it could not run or failed).
std::string Output(const Command& command);

bool ReadFully(int fd, char* data, size_t size);
bool WriteFully(int fd, const char* data, size_t size);

// A directory of mode 0700 under the runtime directory this process started
// with (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
