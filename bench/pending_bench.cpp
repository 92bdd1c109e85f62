// SPDX-License-Identifier: MIT
// What a call that does not wait costs, through the plug-in library:
//  1. one short call (IsFilePathWritable_XPC) made blocking and made
//     pending (begin, poll its descriptor, finish), alternately, same run;
//  2. 100 SNMP GETs that each wait WAIT-MS for a silent address, in flight
//     from one thread through one poll loop, against 100 threads each making
//     the blocking call: wall time and the threads the process used at most.
// Run inside the lab (scripts/bench, or tests/lab/run-lab --exec), where
// 127.0.0.9 answers nothing; it starts its own service in a private runtime
// directory.
//
//   helper-pending-bench [ROUNDS [WAIT-MS]]
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "printer_helper.h"

namespace {

using bench::Clock;

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool Check(char* reply, const char* what) {
  if (reply == nullptr) {
    std::fprintf(stderr, "helper-pending-bench: %s: %s\n", what, printer_helper_last_error());
    return false;
  }
  printer_helper_free(reply);
  return true;
}

char* FinishWhenReady(printer_helper_pending* call) {
  if (call == nullptr) return nullptr;
  pollfd p{printer_helper_pending_fd(call), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  return printer_helper_finish(call);
}

struct Burst {
  double ms = 0;
  size_t threads = 0;  // most threads of the process at once, the caller's included
};

// Samples the thread count while `done` is false.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), Threads() - 1);  // less the sampler
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  size_t Stop() {
    done_ = true;
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_{0};
  std::thread sampler_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string wait_ms = argc > 2 ? argv[2] : "200";
  constexpr int kShortCalls = 1000;
  constexpr int kInFlight = 100;

  bench::TempDir runtime("pending-bench");
  bench::TempDir work("pending-bench-work");
  if (!runtime.ok() || !work.ok()) return 1;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string probe = work.path() + "/probe";
  const std::string cancel_file = work.path() + "/cancel";
  const char* short_words[] = {probe.c_str()};
  const char* get_words[] = {"2", "NULL", cancel_file.c_str(), wait_ms.c_str(), "1", "0", "a",
                             "b", "c", "public", "e", "f", "127.0.0.9", "1.3.6.1.2.1.1.1.0"};
  // Starts the service, so that no row pays for that.
  if (!Check(printer_helper_call_words("IsFilePathWritable_XPC", 1, short_words), "start")) return 1;

  std::vector<double> blocking, pending, poll_ms, threads_ms;
  size_t poll_threads = 0, threads_threads = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kShortCalls; ++i) {
      auto t0 = Clock::now();
      if (!Check(printer_helper_call_words("IsFilePathWritable_XPC", 1, short_words), "blocking")) return 1;
      auto t1 = Clock::now();
      if (!Check(FinishWhenReady(printer_helper_begin_words("IsFilePathWritable_XPC", 1, short_words)),
                 "pending")) {
        return 1;
      }
      auto t2 = Clock::now();
      blocking.push_back(bench::Nanos(t1 - t0) / 1000);
      pending.push_back(bench::Nanos(t2 - t1) / 1000);
    }

    {
      ThreadPeak peak;
      const auto t0 = Clock::now();
      std::vector<printer_helper_pending*> calls;
      for (int i = 0; i < kInFlight; ++i) {
        calls.push_back(printer_helper_begin_words("PdeSnmpGet_XPC", 14, get_words));
        if (calls.back() == nullptr) return Check(nullptr, "begin"), 1;
      }
      std::vector<pollfd> fds;
      for (printer_helper_pending* c : calls) fds.push_back({printer_helper_pending_fd(c), POLLIN, 0});
      for (size_t left = calls.size(); left > 0;) {
        if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
          if (!Check(printer_helper_finish(calls[i]), "in flight")) return 1;
          fds[i].fd = -1;  // poll skips it from now on
          --left;
        }
      }
      poll_ms.push_back(bench::Nanos(Clock::now() - t0) / 1e6);
      poll_threads = std::max(poll_threads, peak.Stop());
    }
    {
      ThreadPeak peak;
      const auto t0 = Clock::now();
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int i = 0; i < kInFlight; ++i) {
        threads.emplace_back([&] {
          char* reply = printer_helper_call_words("PdeSnmpGet_XPC", 14, get_words);
          if (reply == nullptr) ok = false;
          printer_helper_free(reply);
        });
      }
      for (std::thread& t : threads) t.join();
      if (!ok) return Check(nullptr, "threads"), 1;
      threads_ms.push_back(bench::Nanos(Clock::now() - t0) / 1e6);
      threads_threads = std::max(threads_threads, peak.Stop());
    }
  }

  std::printf("| what | median | threads at most |\n|---|---|---|\n");
  std::printf("| IsFilePathWritable_XPC, blocking call | %.1f us | 1 |\n", bench::Median(blocking));
  std::printf("| IsFilePathWritable_XPC, begin + poll + finish | %.1f us | 2 |\n",
              bench::Median(pending));
  std::printf("| %d SNMP GETs (wait %s ms), one thread, one poll loop | %.1f ms | %zu |\n", kInFlight,
              wait_ms.c_str(), bench::Median(poll_ms), poll_threads);
  std::printf("| %d SNMP GETs (wait %s ms), %d threads, blocking calls | %.1f ms | %zu |\n",
              kInFlight, wait_ms.c_str(), kInFlight, bench::Median(threads_ms), threads_threads);
  std::printf("\n%d rounds; %d short calls of each kind per round. Each pending call has a\n"
              "thread of its own in the library while it is pending.\n",
              rounds, kShortCalls);
  return 0;
}
