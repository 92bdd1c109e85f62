// SPDX-License-Identifier: MIT
// Micro-benchmarks of the work one SNMP GET does in the service and one call
// does in the client, beside the library most users would pick for SNMP.
//
//   helper-micro-bench [--summary=FILE] [Google Benchmark flags...]
//
// After the usual Google Benchmark output it prints each pair as a ratio
// (net-snmp time / ours, for information) and, with --summary, writes the
// same lines as Markdown table rows to FILE.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "XPCService/MIB/mib_connection.h"
#include "XPCService/MIB/snmp_message.h"
#include "client/client_tool.h"
#include "common/number_text.h"
#include "common/request_string.h"
#include "netsnmp_baseline.h"

namespace {

using helper::MIBConnection;
using helper::SNMPMessage;

constexpr const char kCommunity[] = "public";
constexpr const char kIntegerOid[] = "1.3.6.1.4.1.99999.1.1.0";

// What the lab's agent answers for kIntegerOid (INTEGER -42) and for .2.0
// ("Lab printer"), request identifier 0x1234.
constexpr uint8_t kIntegerAnswer[] = {
    0x30, 0x2B, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA2, 0x1E,
    0x02, 0x02, 0x12, 0x34, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x12, 0x30, 0x10, 0x06,
    0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x01, 0x00, 0x02, 0x01, 0xD6};
constexpr uint8_t kStringAnswer[] = {
    0x30, 0x35, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA2,
    0x28, 0x02, 0x02, 0x12, 0x34, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x1C, 0x30,
    0x1A, 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8D, 0x1F, 0x01, 0x02, 0x00,
    0x04, 0x0B, 'L',  'a',  'b',  ' ',  'p',  'r',  'i',  'n',  't',  'e',  'r'};

// The decoding steps of the service's GET: the first binding, read by the
// message's structure, then its value as text, kept as the number it reads
// for an INTEGER and as the text for an OCTET STRING, as the service stores
// them and as the net-snmp side does.
struct Decoded {
  uint8_t type = 0;
  int32_t number = 0;
  std::string text;
};

bool OursDecode(std::span<const uint8_t> message, Decoded* out) {
  const std::optional<helper::FirstBinding> binding = SNMPMessage::readFirstBinding(message);
  if (!binding) return false;
  std::optional<std::string> text = SNMPMessage::bindingValueString(*binding, &out->type, 0);
  if (!text) return false;
  if (out->type == 2) {
    out->number = helper::IntValue(std::string_view(*text));
  } else {
    out->text = std::move(*text);
  }
  return true;
}

// ---- SNMP encoding ----

void BM_EncodeGet_Ours(benchmark::State& state) {
  uint16_t id = 0;
  for (auto _ : state) {
    MIBConnection connection;
    connection.requestGenericWithSingleResponse(kCommunity, nullptr, kIntegerOid, ++id);
    benchmark::DoNotOptimize(connection.msg().data().data());
  }
}

void BM_EncodeGet_NetSnmp(benchmark::State& state) {
  uint16_t id = 0;
  for (auto _ : state) {
    uint8_t first = 0;
    benchmark::DoNotOptimize(bench::NetSnmpEncodeGet(kCommunity, kIntegerOid, ++id, &first));
    benchmark::DoNotOptimize(first);
  }
}

// ---- SNMP decoding ----

template <size_t N>
void DecodeOurs(benchmark::State& state, const uint8_t (&answer)[N]) {
  for (auto _ : state) {
    Decoded d;
    benchmark::DoNotOptimize(OursDecode(std::span<const uint8_t>(answer, N), &d));
    benchmark::DoNotOptimize(d);
  }
}

template <size_t N>
void DecodeNetSnmp(benchmark::State& state, const uint8_t (&answer)[N]) {
  for (auto _ : state) {
    long number = 0;
    std::string text;
    benchmark::DoNotOptimize(bench::NetSnmpDecodeFirst(answer, N, &number, &text));
    benchmark::DoNotOptimize(number);
    benchmark::DoNotOptimize(text);
  }
}

void BM_DecodeInteger_Ours(benchmark::State& s) { DecodeOurs(s, kIntegerAnswer); }
void BM_DecodeInteger_NetSnmp(benchmark::State& s) { DecodeNetSnmp(s, kIntegerAnswer); }
void BM_DecodeString_Ours(benchmark::State& s) { DecodeOurs(s, kStringAnswer); }
void BM_DecodeString_NetSnmp(benchmark::State& s) { DecodeNetSnmp(s, kStringAnswer); }

// ---- Request strings and the client's hex line ----

// The words of a typical helper-client PdeSnmpGet_XPC call.
const std::vector<std::string_view> kSnmpWords = {
    "2", "0", "/run/user/1000/printer.cancel", "1000", "3", "0", "a", "b", "c", "public",
    "e", "f", "192.0.2.10", "1.3.6.1.4.1.99999.1.1.0"};

void BM_RequestBuildSnmpGet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::request::BuildSnmpGet(kSnmpWords));
}

void BM_RequestCutSnmpGet(benchmark::State& state) {
  const std::string request = helper::request::BuildSnmpGet(kSnmpWords);
  for (auto _ : state) benchmark::DoNotOptimize(helper::request::CutSnmpGet(request));
}

void BM_RequestBuildEcho(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::request::BuildEcho("192.0.2.10", "1000"));
}

void BM_RequestCutEcho(benchmark::State& state) {
  const std::string request = helper::request::BuildEcho("192.0.2.10", "1000");
  for (auto _ : state) benchmark::DoNotOptimize(helper::request::CutEcho(request));
}

void BM_TVCStringEncode(benchmark::State& state) {
  const std::string line = "PdeSnmpGet_XPC=TRUE:uResult.string=Lab printer";
  std::string hex(2 * line.size() + 1, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        helper::TVCStringEncode(line.data(), hex.data(), static_cast<int32_t>(line.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

BENCHMARK(BM_EncodeGet_Ours);
BENCHMARK(BM_EncodeGet_NetSnmp);
BENCHMARK(BM_DecodeInteger_Ours);
BENCHMARK(BM_DecodeInteger_NetSnmp);
BENCHMARK(BM_DecodeString_Ours);
BENCHMARK(BM_DecodeString_NetSnmp);
BENCHMARK(BM_RequestBuildSnmpGet);
BENCHMARK(BM_RequestCutSnmpGet);
BENCHMARK(BM_RequestBuildEcho);
BENCHMARK(BM_RequestCutEcho);
BENCHMARK(BM_TVCStringEncode);

// Both sides must do the same job correctly before their times mean anything.
bool CheckAgreement() {
  MIBConnection connection;
  connection.requestGenericWithSingleResponse(kCommunity, nullptr, kIntegerOid, 0x1234);
  uint8_t first = 0;
  const size_t theirs = bench::NetSnmpEncodeGet(kCommunity, kIntegerOid, 0x1234, &first);
  const auto& ours = connection.msg().data();
  if (ours.empty() || theirs != ours.size() || first != ours[0]) {
    std::fprintf(stderr, "encoders disagree: ours %zu bytes, net-snmp %zu\n", ours.size(), theirs);
    return false;
  }
  Decoded number;
  Decoded text;
  long their_number = 0;
  std::string their_text;
  if (!OursDecode(kIntegerAnswer, &number) || number.number != -42 ||
      !OursDecode(kStringAnswer, &text) || text.text != "Lab printer" ||
      !bench::NetSnmpDecodeFirst(kIntegerAnswer, sizeof kIntegerAnswer, &their_number,
                                 &their_text) ||
      their_number != -42 ||
      !bench::NetSnmpDecodeFirst(kStringAnswer, sizeof kStringAnswer, &their_number,
                                 &their_text) ||
      their_text != "Lab printer") {
    std::fprintf(stderr, "decoders do not both read -42 and \"Lab printer\"\n");
    return false;
  }
  return true;
}

// Keeps the console output and remembers each benchmark's time per
// iteration: the median when repetitions ran, else the one run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
      } else if (run.error_occurred == false) {
        singles_[name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds (the default unit) per iteration; 0 when it did not run.
  double Time(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = singles_.find(name);
    if (it == singles_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> singles_;
};

struct Pair {
  const char* title;
  const char* ours;
  const char* theirs;
};

constexpr Pair kPairs[] = {
    {"SNMP GET request: build and encode", "BM_EncodeGet_Ours", "BM_EncodeGet_NetSnmp"},
    {"SNMP response: first binding, INTEGER", "BM_DecodeInteger_Ours", "BM_DecodeInteger_NetSnmp"},
    {"SNMP response: first binding, OCTET STRING", "BM_DecodeString_Ours",
     "BM_DecodeString_NetSnmp"},
};

constexpr const char* kSingles[][2] = {
    {"Request string: build PdeSnmpGet_XPC", "BM_RequestBuildSnmpGet"},
    {"Request string: cut PdeSnmpGet_XPC", "BM_RequestCutSnmpGet"},
    {"Request string: build SendEchoAndRecvReply_XPC", "BM_RequestBuildEcho"},
    {"Request string: cut SendEchoAndRecvReply_XPC", "BM_RequestCutEcho"},
    {"TVCStringEncode: 46-byte reply line", "BM_TVCStringEncode"},
};

int Summarise(const CollectingReporter& reporter, const char* summary_path) {
  std::FILE* md = summary_path ? std::fopen(summary_path, "w") : nullptr;
  if (summary_path && md == nullptr) {
    std::perror(summary_path);
    return 1;
  }
  std::printf("\n%-44s %10s %10s %8s\n", "codec work", "ours ns", "net-snmp", "ratio");
  for (const Pair& p : kPairs) {
    const double ours = reporter.Time(p.ours);
    const double theirs = reporter.Time(p.theirs);
    if (ours <= 0 || theirs <= 0) continue;
    const double speed_up = theirs / ours;
    std::printf("%-44s %10.0f %10.0f %7.1fx\n", p.title, ours, theirs, speed_up);
    if (md) {
      std::fprintf(md, "| %s | %.0f ns | %.0f ns | %.1f× faster |\n", p.title, ours, theirs,
                   speed_up);
    }
  }
  for (const auto& single : kSingles) {
    const double ours = reporter.Time(single[1]);
    if (ours <= 0) continue;
    std::printf("%-44s %10.0f\n", single[0], ours);
    if (md) std::fprintf(md, "| %s | %.0f ns | | |\n", single[0], ours);
  }
  if (md) std::fclose(md);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* summary_path = nullptr;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--summary=", 10) == 0) {
      summary_path = argv[i] + 10;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  bench::NetSnmpInit();
  if (!CheckAgreement()) return 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return Summarise(reporter, summary_path);
}
