// SPDX-License-Identifier: MIT
// The C interface of the plug-in library, over the transport's one call.
#include "plugin/printer_helper.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/operation_words.h"
#include "common/protocol.h"
#include "common/request_string.h"
#include "platform/transport_client.h"
#include "plugin/pending_call.h"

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

bool Refuse(std::string reason) {
  tLastError = std::move(reason);
  return false;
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
  // "" leaves it to the client library's own search.
  return FirstServiceProgram(
      {dir + "/helper-service", dir + "/" HELPER_LIBEXEC_FROM_LIBDIR "/helper-service"});
}

char* CopyReply(const std::string& reply) {
  // malloc, so that a plug-in that calls free() by habit does no harm.
  auto* copy = static_cast<char*>(::malloc(reply.size() + 1));
  if (copy == nullptr) return Fail("out of memory");
  std::memcpy(copy, reply.c_str(), reply.size() + 1);
  tLastError.clear();
  return copy;
}

ConnectOptions Options() {
  static const std::string service = FindServiceNearLibrary();
  ConnectOptions options;
  options.service_program = service;
  return options;
}

// A call ready to go out: the method and its request.
struct Prepared {
  Method method{};
  RequestString request;
};

// One connection per call: calls on a shared connection would wait for each
// other, and a cancel must not queue behind the GET it cancels.
char* Call(const Prepared& call, const ConnectOptions& options = Options()) {
  std::string reply;
  std::string error;
  if (!CallService(kServiceName, SelectorOf(call.method), call.request, &reply, &error, options)) {
    return Fail(error);
  }
  return CopyReply(reply);
}

// False (with the reason as the thread's last error) when the words are unusable.
bool PrepareWords(const OperationWords& op, int count, const char* const* words, Prepared* out) {
  if (count < 0 || (count > 0 && words == nullptr)) return Refuse("no words given");
  if (static_cast<size_t>(count) < op.words) {
    return Refuse(std::string(op.name) + " needs " + std::to_string(op.words) +
                (op.words == 1 ? " word" : " words"));
  }
  std::vector<std::string_view> w;
  w.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (words[i] == nullptr) return Refuse("word " + std::to_string(i + 1) + " is NULL");
    w.emplace_back(words[i]);
  }
  *out = {op.method, BuildRequestFromWords(op.method, w)};
  return true;
}

bool PrepareNamed(const char* operation, int count, const char* const* words, Prepared* out) {
  if (operation == nullptr) return Refuse("no operation given");
  const OperationWords* op = FindOperationWords(operation);
  if (op == nullptr) return Refuse("unknown operation '" + std::string(operation) + "'");
  return PrepareWords(*op, count, words, out);
}

bool PrepareSelector(const char* selector, const char* request, Prepared* out) {
  if (selector == nullptr) return Refuse("no selector given");
  const std::optional<Method> method = MethodFromSelector(selector);
  if (!method) return Refuse("unknown selector '" + std::string(selector) + "'");
  out->method = *method;
  out->request.reset();
  if (request != nullptr) out->request = std::string(request);
  return true;
}

char* CallNamed(const char* operation, int count, const char* const* words) {
  Prepared call;
  return PrepareNamed(operation, count, words, &call) ? Call(call) : nullptr;
}

// Nothing may unwind into a C caller; the only thing that throws here is an
// allocation.
template <typename Body>
auto Guarded(Body body) -> decltype(body()) {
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

// A pending call as plug-ins hold it.
struct printer_helper_pending {
  std::shared_ptr<helper::PendingCall> call;
  bool has_handler = false;
  // The cancel file of an SNMP GET that watches one; empty otherwise.
  std::string cancel_file;
};

namespace helper {
namespace {

std::string WatchedCancelFile(const Prepared& call) {
  if (call.method != Method::kPdeSnmpGet || !call.request) return {};
  const request::SnmpGetFields fields = request::CutSnmpGet(*call.request);
  // The service starts a watcher only when the flag is there and not "NULL".
  if (!request::WithoutNullMarker(fields.cancel_flag) || !fields.cancel_file_name) return {};
  return std::string(*fields.cancel_file_name);
}

printer_helper_pending* Begin(bool prepared, const Prepared& call, printer_helper_handler handler,
                              void* data, bool with_handler) {
  if (!prepared) return nullptr;
  if (with_handler && handler == nullptr) {
    Fail("no handler given");
    return nullptr;
  }
  PendingCall::Handler run;
  if (with_handler) {
    run = [handler, data](const std::string* reply, const std::string& error) {
      char* copy = nullptr;
      if (reply != nullptr) {
        copy = static_cast<char*>(::malloc(reply->size() + 1));
        if (copy != nullptr) std::memcpy(copy, reply->c_str(), reply->size() + 1);
      }
      const char* reason = reply == nullptr ? error.c_str() : copy == nullptr ? "out of memory" : "";
      handler(copy, reason, data);
    };
  }
  auto pending = std::make_unique<printer_helper_pending>();
  pending->has_handler = with_handler;
  pending->cancel_file = WatchedCancelFile(call);
  std::string error;
  pending->call = PendingCall::Start(call.method, call.request, Options(), std::move(run), &error);
  if (!pending->call) {
    Fail(error);
    return nullptr;
  }
  tLastError.clear();
  return pending.release();
}

}  // namespace
}  // namespace helper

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
  return Guarded([&] { return helper::CallNamed(operation, count, words); });
}

char* printer_helper_call(const char* selector, const char* request) {
  return Guarded([&] {
    helper::Prepared call;
    return helper::PrepareSelector(selector, request, &call) ? helper::Call(call) : nullptr;
  });
}

printer_helper_pending* printer_helper_begin(const char* selector, const char* request) {
  return Guarded([&] {
    helper::Prepared call;
    const bool ok = helper::PrepareSelector(selector, request, &call);
    return helper::Begin(ok, call, nullptr, nullptr, false);
  });
}

printer_helper_pending* printer_helper_begin_words(const char* operation, int count,
                                                   const char* const* words) {
  return Guarded([&] {
    helper::Prepared call;
    const bool ok = helper::PrepareNamed(operation, count, words, &call);
    return helper::Begin(ok, call, nullptr, nullptr, false);
  });
}

printer_helper_pending* printer_helper_begin_with_handler(const char* selector, const char* request,
                                                          printer_helper_handler handler,
                                                          void* data) {
  return Guarded([&] {
    helper::Prepared call;
    const bool ok = helper::PrepareSelector(selector, request, &call);
    return helper::Begin(ok, call, handler, data, true);
  });
}

printer_helper_pending* printer_helper_begin_words_with_handler(const char* operation, int count,
                                                                const char* const* words,
                                                                printer_helper_handler handler,
                                                                void* data) {
  return Guarded([&] {
    helper::Prepared call;
    const bool ok = helper::PrepareNamed(operation, count, words, &call);
    return helper::Begin(ok, call, handler, data, true);
  });
}

int printer_helper_pending_fd(const printer_helper_pending* call) {
  return call == nullptr ? -1 : call->call->fd();
}

char* printer_helper_finish(printer_helper_pending* call) {
  return Guarded([&]() -> char* {
    if (call == nullptr) return helper::Fail("no call given");
    const std::unique_ptr<printer_helper_pending> owned(call);
    std::string reply;
    std::string error;
    const bool ok = owned->call->Take(&reply, &error);
    owned->call->Abandon();  // ends the thread of an ended call, stops a pending one
    if (owned->has_handler) return helper::Fail("the reply went to the call's handler");
    if (!ok) return helper::Fail(error);
    return helper::CopyReply(reply);
  });
}

void printer_helper_cancel(printer_helper_pending* call) {
  const std::unique_ptr<printer_helper_pending> owned(call);
  try {
    if (owned) owned->call->Abandon();
  } catch (...) {
    // Only a failed join throws, and then the thread is beyond our reach.
  }
}

char* printer_helper_cancel_query(const printer_helper_pending* call) {
  return Guarded([&]() -> char* {
    if (call == nullptr) return helper::Fail("no call given");
    if (call->cancel_file.empty()) {
      return helper::Fail("not an SNMP GET with a cancel file and a cancel flag");
    }
    // A pending GET means a running service: never start one for this.
    helper::ConnectOptions options = helper::Options();
    options.autostart = false;
    return helper::Call({helper::Method::kCancelFileWrite,
                         helper::request::BuildCancelFileWrite(call->cancel_file)},
                        options);
  });
}

void printer_helper_free(char* reply) { ::free(reply); }

const char* printer_helper_last_error(void) { return helper::tLastError.c_str(); }

}  // extern "C"
