// SPDX-License-Identifier: MIT
// What the GET learns about each printer's SNMP engine (its id, boots and
// time) and the user's keys localised to it, kept for the service's life and
// shared by all queries. Keys stay in memory only and are wiped when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "XPCService/MIB/snmp_security.h"
#include "XPCService/MIB/usm_keys.h"

namespace helper::snmp::usm {

using Clock = std::chrono::steady_clock;

// The largest value of boots and time; an engine at this many boots is
// unusable until it is reconfigured.
inline constexpr uint32_t kMaxEngineCount = 0x7FFFFFFF;
// How far an answer's time may lag behind our notion of the engine's time.
inline constexpr uint32_t kTimeWindowSeconds = 150;

// Our notion of an authoritative engine, as a non-authoritative one keeps it.
struct EngineState {
  std::vector<uint8_t> engine_id;
  uint32_t boots = 0;
  uint32_t time = 0;            // the engine's time at `learnt`
  uint32_t latest_received = 0;  // the latest time an authentic message gave
  Clock::time_point learnt{};
  // Boots and time came from an authenticated message. Those of a discovery
  // Report (which nobody signed) serve the message that follows it, never as
  // a floor that authentic answers are held to.
  bool confirmed = false;

  // The engine's time now, as it has run since `learnt`.
  uint32_t EstimatedTime(Clock::time_point now) const;

  // An authentic message's boots and time: taken when they are newer than
  // what we know, or when nothing authentic was known. Then whether the
  // message lies in the time window (RFC 3414 §3.2 step 7b).
  bool AcceptAuthentic(uint32_t msg_boots, uint32_t msg_time, Clock::time_point now);
};

class EngineCache {
 public:
  // The process's cache, which every query shares.
  static EngineCache& Process();

  // Only what an authenticated message confirmed is stored; a forged
  // datagram must not outlive the GET it reached.
  std::optional<EngineState> Find(const std::string& printer) const;
  void Store(const std::string& printer, const EngineState& state);
  void Forget(const std::string& printer);

  // The user's keys localised to `engine_id`: the kept ones, or derived.
  // Derived keys are kept with `keep`, else only once KeepKeys is called
  // (keys for an engine id that nothing has confirmed yet). False with *why
  // (never a secret) when the settings cannot give keys.
  bool Keys(const UsmUser& user, std::span<const uint8_t> engine_id, UserKeys* keys,
            std::string* why, bool keep = true);
  void KeepKeys(const UsmUser& user, std::span<const uint8_t> engine_id, const UserKeys& keys);
  // Wipes every localised key (and what they were derived from): a
  // settings file changed, so what it named may be gone.
  void ForgetAllKeys();

 private:
  struct KeyEntry {
    std::string id;       // engine id, user name and protocols
    SecretBytes secrets;  // a digest of the passphrases or master keys
    UserKeys keys;
    uint64_t used = 0;
  };
  // More printers or users than this are not expected of one user's
  // service; past it the least recently used keys are dropped.
  static constexpr size_t kMaxKeyEntries = 64;

  void Keep(std::string id, SecretBytes secrets, UserKeys keys);
  static constexpr size_t kMaxEngines = 1024;

  mutable std::mutex mutex_;
  std::map<std::string, EngineState> engines_;
  std::vector<KeyEntry> keys_;
  uint64_t uses_ = 0;
};

}  // namespace helper::snmp::usm
