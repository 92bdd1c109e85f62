// SPDX-License-Identifier: MIT
// The C interface of the plug-in library, over the client library.
#include "plugin/printer_helper.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/operation_words.h"
#include "client/service_connection.h"

#ifndef HELPER_LIBEXEC_FROM_LIBDIR
#define HELPER_LIBEXEC_FROM_LIBDIR "../libexec"
#endif

namespace helper {
namespace {

thread_local std::string tLastError;

char* Fail(std::string reason) {
  tLastError = std::move(reason);
  return nullptr;
}

// The host program is somebody else's, so the place helper-client looks
// first (its own directory) says nothing here; the library's own place does:
// the service lies beside it in the build tree, and at the same relative
// place as ours in any installed tree, staged or relocated ones included.
std::string FindServiceNearLibrary() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&printer_helper_free), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  const std::string library(resolved);
  const std::string dir = library.substr(0, library.rfind('/'));
  for (const std::string& candidate :
       {dir + "/helper-service", dir + "/" HELPER_LIBEXEC_FROM_LIBDIR "/helper-service"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};  // the client library's own search decides
}

char* CopyReply(const std::string& reply) {
  // malloc, so that a plug-in that calls free() by habit does no harm.
  auto* copy = static_cast<char*>(::malloc(reply.size() + 1));
  if (copy == nullptr) return Fail("out of memory");
  std::memcpy(copy, reply.c_str(), reply.size() + 1);
  tLastError.clear();
  return copy;
}

// One connection per call: calls on a shared connection would wait for each
// other, and a cancel must not queue behind the GET it cancels.
char* Call(Method method, const RequestString& request) {
  static const std::string service = FindServiceNearLibrary();
  ConnectOptions options;
  options.service_program = service;
  ServiceConnection connection(options);
  std::string reply;
  std::string error;
  if (!connection.call(method, request, &reply, &error)) return Fail(error);
  return CopyReply(reply);
}

char* CallWords(const OperationWords& op, int count, const char* const* words) {
  if (count < 0 || (count > 0 && words == nullptr)) return Fail("no words given");
  if (static_cast<size_t>(count) < op.words) {
    return Fail(std::string(op.name) + " needs " + std::to_string(op.words) +
                (op.words == 1 ? " word" : " words"));
  }
  std::vector<std::string_view> w;
  w.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (words[i] == nullptr) return Fail("word " + std::to_string(i + 1) + " is NULL");
    w.emplace_back(words[i]);
  }
  return Call(op.method, BuildRequestFromWords(op.method, w));
}

char* CallNamed(std::string_view operation, int count, const char* const* words) {
  const OperationWords* op = FindOperationWords(operation);
  if (op == nullptr) return Fail("unknown operation '" + std::string(operation) + "'");
  return CallWords(*op, count, words);
}

// Nothing may unwind into a C caller; the only thing that throws here is an
// allocation.
template <typename Body>
char* Guarded(Body body) {
  try {
    return body();
  } catch (...) {
    tLastError = "out of memory";
    return nullptr;
  }
}

}  // namespace
}  // namespace helper

using helper::Guarded;

extern "C" {

char* printer_helper_is_file_path_writable(const char* path) {
  const char* words[] = {path};
  return Guarded([&] { return helper::CallNamed("IsFilePathWritable_XPC", 1, words); });
}

char* printer_helper_write_dictionary_to_plist_file(const char* url, const char* contents) {
  const char* words[] = {url, contents};
  return Guarded([&] { return helper::CallNamed("WriteDictionaryToPlistFile_XPC", 2, words); });
}

char* printer_helper_send_magic_packet(const char* ip_address, const char* mac_address,
                                       const char* password) {
  const char* words[] = {ip_address, mac_address, password};
  return Guarded([&] { return helper::CallNamed("SendMagicPacket_XPC", 3, words); });
}

char* printer_helper_send_echo_and_recv_reply(const char* ip_address, const char* wait_ms) {
  const char* words[] = {ip_address, wait_ms};
  return Guarded([&] { return helper::CallNamed("SendEchoAndRecvReply_XPC", 2, words); });
}

char* printer_helper_pde_snmp_get(int count, const char* const* words) {
  return Guarded([&] { return helper::CallNamed("PdeSnmpGet_XPC", count, words); });
}

char* printer_helper_cancel_file_write(const char* cancel_file) {
  const char* words[] = {cancel_file};
  return Guarded([&] { return helper::CallNamed("CancelFileWrite_XPC", 1, words); });
}

char* printer_helper_pde_get_ip_address(const char* service_name) {
  const char* words[] = {service_name};
  return Guarded([&] { return helper::CallNamed("PdeGetIpAddress_XPC", 1, words); });
}

char* printer_helper_call_words(const char* operation, int count, const char* const* words) {
  return Guarded([&] {
    if (operation == nullptr) return helper::Fail("no operation given");
    return helper::CallNamed(operation, count, words);
  });
}

char* printer_helper_call(const char* selector, const char* request) {
  return Guarded([&] {
    if (selector == nullptr) return helper::Fail("no selector given");
    const std::optional<helper::Method> method = helper::MethodFromSelector(selector);
    if (!method) return helper::Fail("unknown selector '" + std::string(selector) + "'");
    helper::RequestString text;
    if (request != nullptr) text = std::string(request);
    return helper::Call(*method, text);
  });
}

void printer_helper_free(char* reply) { ::free(reply); }

const char* printer_helper_last_error(void) { return helper::tLastError.c_str(); }

}  // extern "C"
