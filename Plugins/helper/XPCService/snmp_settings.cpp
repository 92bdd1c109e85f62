// SPDX-License-Identifier: MIT
#include "XPCService/snmp_settings.h"

#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "XPCService/MIB/usm_engine_cache.h"
#include "base/text_rules.h"

namespace helper::snmp_settings {

namespace {

std::atomic<uint64_t> changes{0};

snmp::SecretBytes SecretOf(const WipedText& text) {
  return snmp::SecretBytes(std::vector<uint8_t>(text.text().begin(), text.text().end()));
}

// One line per refused file and change of it: a GET every few seconds must
// not repeat the same line each time, yet a file mended and broken again,
// or broken otherwise, is told anew.
void LogRefusal(const SettingsFile& file) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<FileIdentity, std::string>> logged;
  const std::lock_guard<std::mutex> lock(mutex);
  if (file.state != SettingsFile::State::kRefused) {
    logged.erase(file.path);
    return;
  }
  auto [entry, inserted] = logged.try_emplace(file.path);
  if (!inserted && entry->second.first == file.identity && entry->second.second == file.reason) {
    return;
  }
  entry->second = {file.identity, file.reason};
  ::syslog(LOG_ERR, "helper - SNMP settings refused, every GET answers -9780 until mended: %s",
           file.reason.c_str());
}

// The file's judgement as it stands now: the one kept from an earlier GET
// while the file is unchanged, else a new one (logged when it refuses).
// Reading and parsing cost far more than the fstat that tells a change.
std::shared_ptr<const SettingsFile> Judged(const std::string& path, FileRole role, uid_t owner) {
  static std::mutex mutex;
  static std::map<std::tuple<std::string, FileRole, uid_t>, std::shared_ptr<const SettingsFile>>
      known;
  const std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<const SettingsFile>& entry = known[{path, role, owner}];
  std::optional<SettingsFile> fresh = RereadSettingsFile(path, role, owner, entry.get());
  if (fresh) {
    // Another file than the one last judged (an absent one has no
    // identity): the keys localised from what it said may belong to a
    // section that is gone, and must not stay in memory until the idle exit.
    const FileIdentity before = entry ? entry->identity : FileIdentity{};
    if (fresh->identity != before) {
      snmp::usm::EngineCache::Process().ForgetAllKeys();
      changes.fetch_add(1, std::memory_order_relaxed);
    }
    entry = std::make_shared<const SettingsFile>(std::move(*fresh));
    if (!path.empty()) LogRefusal(*entry);
  }
  std::shared_ptr<const SettingsFile> judged = entry;
  if (judged->state == SettingsFile::State::kAbsent) known.erase({path, role, owner});
  return judged;
}

}  // namespace

uint64_t SettingsChanges() { return changes.load(std::memory_order_relaxed); }

std::optional<uint32_t> PrinterAddress(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string host(text::TrimNewlines(text::TrimWhitespace(text)));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  return ntohl(address->sin_addr.s_addr);
}

snmp::PrinterSecurity SecurityOf(const PrinterSection& section) {
  snmp::PrinterSecurity security;
  security.version = section.version;
  security.community_set = section.community_set;
  if (section.community_set) security.community = SecretOf(section.community);
  if (section.version == snmp::Version::kV3) {
    snmp::UsmUser& user = security.user;
    user.name = section.user;
    user.level = section.level;
    user.auth = section.auth;
    user.priv = section.priv;
    user.auth_passphrase = SecretOf(section.auth_passphrase);
    user.auth_master_key = SecretOf(section.auth_key);
    user.priv_passphrase = SecretOf(section.priv_passphrase);
    user.priv_master_key = SecretOf(section.priv_key);
    user.context = section.context;
  }
  return security;
}

PrinterEnvelope EnvelopeForPrinter(const SettingsPaths& paths, const char* address) {
  PrinterEnvelope envelope;
  // Both files are read on every GET, also when the first one names the
  // printer: a refused file refuses every GET, whichever file would answer.
  const std::shared_ptr<const SettingsFile> files[] = {
      Judged(paths.user, FileRole::kUser, paths.user_uid),
      Judged(paths.administrator, FileRole::kAdministrator, paths.administrator_uid)};
  bool any_section = false;
  for (const auto& file : files) {
    if (file->state == SettingsFile::State::kRefused) envelope.refused = true;
    any_section = any_section || !file->sections.empty();
  }
  if (envelope.refused || !any_section) return envelope;
  const std::optional<uint32_t> printer = PrinterAddress(address);
  if (!printer) return envelope;
  for (const auto& file : files) {
    if (const PrinterSection* section = file->Find(*printer)) {
      envelope.security = SecurityOf(*section);
      break;
    }
  }
  return envelope;
}

}  // namespace helper::snmp_settings

namespace helper::snmp_settings {

std::vector<SettingsFileSummary> JudgeSettingsFilesForStatus() {
  const SettingsPaths paths = DefaultSettingsPaths();
  const struct {
    const std::string& path;
    FileRole role;
    uid_t owner;
  } files[] = {{paths.user, FileRole::kUser, paths.user_uid},
               {paths.administrator, FileRole::kAdministrator, paths.administrator_uid}};
  std::vector<SettingsFileSummary> summaries;
  for (const auto& f : files) {
    if (f.path.empty()) continue;
    // The sections, secrets and all, are wiped when `file` goes.
    const SettingsFile file = ReadSettingsFile(f.path, f.role, f.owner);
    summaries.push_back({f.role, file.state, f.path, file.reason, file.sections.size()});
  }
  return summaries;
}

}  // namespace helper::snmp_settings
