// SPDX-License-Identifier: MIT
// One SNMP settings file, read and judged whole: the administrator's
// /etc/printer-helper/snmp.conf or the user's
// $XDG_CONFIG_HOME/printer-helper/snmp.conf. Each section names a printer
// ([192.0.2.10]) or an IPv4 network ([192.0.2.0/24]) and the envelope its
// GET gets, in snmpget's words. A file is either used whole or refused whole
// with one reason that names the file, the line and the key, never a value.
//
// Both programs read it: the service for each GET, helper-client for its
// self-check. So this part keeps its secrets in its own wiped strings and
// needs nothing of the SNMP code beyond its enumerations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "XPCService/MIB/snmp_security.h"

namespace helper::snmp_settings {

inline constexpr char kAdministratorPath[] = "/etc/printer-helper/snmp.conf";
// Below $XDG_CONFIG_HOME, or below ~/.config without it.
inline constexpr char kUserRelativePath[] = "printer-helper/snmp.conf";

// Text that must not outlive its use: wiped when dropped. Move-only, so no
// copy is left behind unwiped.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string_view text) : text_(text) {}
  WipedText(WipedText&& other) noexcept;
  WipedText& operator=(WipedText&& other) noexcept;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { Wipe(); }

  const std::string& text() const { return text_; }
  // For reading into: the storage is wiped like the text.
  std::string& writable() { return text_; }
  bool empty() const { return text_.empty(); }
  void Wipe();

 private:
  std::string text_;
};

// What one section says. Secrets are empty where not given; master keys are
// the decoded bytes of the hex the file holds.
struct PrinterSection {
  uint32_t network = 0;  // host byte order, host bits clear
  uint8_t prefix_length = 32;
  int line = 0;  // of the section's header
  snmp::Version version = snmp::Version::kV1;
  bool community_set = false;
  WipedText community;
  std::string user;
  snmp::SecurityLevel level = snmp::SecurityLevel::kNoAuthNoPriv;
  snmp::AuthProtocol auth = snmp::AuthProtocol::kNone;
  snmp::PrivProtocol priv = snmp::PrivProtocol::kNone;
  WipedText auth_passphrase;
  WipedText auth_key;
  WipedText priv_passphrase;
  WipedText priv_key;
  std::string context;

  bool Covers(uint32_t address) const;
};

// Who must own a file, and what else is asked of it.
enum class FileRole : uint8_t {
  // Root's; nobody else may write it. One that exists and that its reader
  // may not read is refused, never taken for absent: it may be what keeps a
  // printer's community out of clear text.
  kAdministrator,
  // The user's own; nobody else may write it, and when it holds a secret
  // nobody else may read it.
  kUser,
};

// The file's identity as fstat gave it: a change of any of these is a new
// file to judge (and to log about).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct SettingsFile {
  enum class State : uint8_t { kAbsent, kUsed, kRefused };
  State state = State::kAbsent;
  std::string path;
  // kRefused: "PATH:LINE: what is wrong" or "PATH: what is wrong".
  // kAbsent: why it counts as absent ("no such file", "no file named").
  std::string reason;
  FileIdentity identity;  // kUsed and kRefused after a successful fstat
  int64_t judged_at_ns = 0;  // the real-time clock when it was judged
  int first_secret_line = 0;  // a community, passphrase or key; 0 when none
  std::vector<PrinterSection> sections;

  // The most specific section covering `address` (host byte order): an
  // exact address before the longest prefix; null when none does.
  const PrinterSection* Find(uint32_t address) const;
};

// Reads the file at `path` (nothing when empty) for `role`; `owner` is the
// uid the file must belong to (0 for the administrator's, the user's own
// otherwise). Owner and mode are taken from the descriptor that is read.
SettingsFile ReadSettingsFile(const std::string& path, FileRole role, uid_t owner);

// The same, but nullopt while `known` (an earlier judgement of the same path
// for the same role and owner) still holds: the descriptor shows the same
// file, unchanged since well before that judgement.
std::optional<SettingsFile> RereadSettingsFile(const std::string& path, FileRole role,
                                               uid_t owner, const SettingsFile* known);

// Judges `contents` as if read from `path`: the parse and the section
// rules, not ownership and mode.
SettingsFile ParseSettings(const std::string& path, std::string_view contents);

// The two files a GET asks, in the order it asks them.
struct SettingsPaths {
  std::string user;           // empty: none
  std::string administrator;  // empty: none
  uid_t user_uid = 0;
  uid_t administrator_uid = 0;
};

// This process's files: the user's below $XDG_CONFIG_HOME (when absolute),
// else below $HOME/.config; none without either. (No password-database
// lookup: the static client would need NSS's shared libraries for it.)
SettingsPaths DefaultSettingsPaths();


}  // namespace helper::snmp_settings
