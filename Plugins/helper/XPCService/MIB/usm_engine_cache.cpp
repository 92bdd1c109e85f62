// SPDX-License-Identifier: MIT
#include "XPCService/MIB/usm_engine_cache.h"

#include <algorithm>

#include "XPCService/MIB/usm_crypto.h"

namespace helper::snmp::usm {

namespace {

void AppendPart(std::vector<uint8_t>& out, std::span<const uint8_t> part) {
  const auto size = static_cast<uint32_t>(part.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  out.insert(out.end(), part.begin(), part.end());
}

// Tells one set of secrets from another without keeping them: the cache is
// asked with whatever the settings hold now, and a changed passphrase must
// not find the old key.
SecretBytes SecretsDigest(const UsmUser& user) {
  SecretBytes all;
  std::vector<uint8_t> joined;
  for (const SecretBytes* s : {&user.auth_passphrase, &user.auth_master_key,
                               &user.priv_passphrase, &user.priv_master_key}) {
    AppendPart(joined, s->bytes());
  }
  all = SecretBytes(std::move(joined));
  return Hash(AuthProtocol::kSha256, all.bytes());
}

std::string KeyId(const UsmUser& user, std::span<const uint8_t> engine_id) {
  std::string id;
  id.push_back(static_cast<char>(user.level));
  id.push_back(static_cast<char>(user.auth));
  id.push_back(static_cast<char>(user.priv));
  std::vector<uint8_t> parts;
  AppendPart(parts, engine_id);
  AppendPart(parts, {reinterpret_cast<const uint8_t*>(user.name.data()), user.name.size()});
  id.append(parts.begin(), parts.end());
  return id;
}

}  // namespace

uint32_t EngineState::EstimatedTime(Clock::time_point now) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - learnt).count();
  const int64_t estimate = int64_t{time} + std::max<int64_t>(0, elapsed);
  return static_cast<uint32_t>(std::min<int64_t>(estimate, kMaxEngineCount));
}

bool EngineState::AcceptAuthentic(uint32_t msg_boots, uint32_t msg_time, Clock::time_point now) {
  if (!confirmed || msg_boots > boots || (msg_boots == boots && msg_time > latest_received)) {
    boots = msg_boots;
    time = msg_time;
    latest_received = msg_time;
    learnt = now;
    confirmed = true;
  }
  if (boots == kMaxEngineCount || msg_boots < boots) return false;
  return int64_t{msg_time} + kTimeWindowSeconds >= int64_t{EstimatedTime(now)};
}

EngineCache& EngineCache::Process() {
  static EngineCache cache;
  return cache;
}

std::optional<EngineState> EngineCache::Find(const std::string& printer) const {
  const std::lock_guard lock(mutex_);
  const auto it = engines_.find(printer);
  if (it == engines_.end()) return std::nullopt;
  return it->second;
}

void EngineCache::Store(const std::string& printer, const EngineState& state) {
  const std::lock_guard lock(mutex_);
  if (engines_.size() >= kMaxEngines && engines_.find(printer) == engines_.end()) {
    engines_.clear();
  }
  engines_[printer] = state;
}

void EngineCache::Forget(const std::string& printer) {
  const std::lock_guard lock(mutex_);
  engines_.erase(printer);
}

bool EngineCache::Keys(const UsmUser& user, std::span<const uint8_t> engine_id, UserKeys* keys,
                       std::string* why, bool keep) {
  std::string id = KeyId(user, engine_id);
  SecretBytes secrets = SecretsDigest(user);
  {
    const std::lock_guard lock(mutex_);
    for (KeyEntry& entry : keys_) {
      if (entry.id == id && entry.secrets.bytes() == secrets.bytes()) {
        entry.used = ++uses_;
        *keys = entry.keys;
        return true;
      }
    }
  }
  // Derived outside the lock: a megabyte of hashing per key must not hold up
  // the queries of other printers.
  UserKeys derived;
  if (!DeriveUserKeys(user, engine_id, &derived, why)) return false;
  *keys = derived;
  if (keep) Keep(std::move(id), std::move(secrets), std::move(derived));
  return true;
}

void EngineCache::KeepKeys(const UsmUser& user, std::span<const uint8_t> engine_id,
                           const UserKeys& keys) {
  std::string id = KeyId(user, engine_id);
  SecretBytes secrets = SecretsDigest(user);
  {
    const std::lock_guard lock(mutex_);
    for (const KeyEntry& entry : keys_) {
      if (entry.id == id && entry.secrets.bytes() == secrets.bytes()) return;
    }
  }
  Keep(std::move(id), std::move(secrets), keys);
}

void EngineCache::Keep(std::string id, SecretBytes secrets, UserKeys keys) {
  const std::lock_guard lock(mutex_);
  // The same user's keys under older secrets are of no further use.
  std::erase_if(keys_, [&id](const KeyEntry& entry) { return entry.id == id; });
  if (keys_.size() >= kMaxKeyEntries) {
    const auto least_used = [](const KeyEntry& a, const KeyEntry& b) { return a.used < b.used; };
    keys_.erase(std::min_element(keys_.begin(), keys_.end(), least_used));
  }
  keys_.push_back(KeyEntry{std::move(id), std::move(secrets), std::move(keys), ++uses_});
}

void EngineCache::ForgetAllKeys() {
  const std::lock_guard lock(mutex_);
  keys_.clear();  // each entry wipes its keys and secrets as it goes
}

}  // namespace helper::snmp::usm
