// SPDX-License-Identifier: MIT
// The protocol both programs speak: seven operations, each taking one request
// string (which may be missing altogether) and answering with one reply string
// through a reply handler that is called exactly once.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// The service name both programs agree on; it also names the socket. The
// build defines it once, for the code and the systemd units alike.
#ifndef HELPER_SERVICE_NAME
#error "HELPER_SERVICE_NAME is defined by the build"
#endif
inline constexpr std::string_view kServiceName = HELPER_SERVICE_NAME;

// A request string, or none at all (a call that carries no string).
using RequestString = std::optional<std::string>;
using ReplyHandler = std::function<void(const std::string& reply)>;

enum class Method {
  kIsFilePathWritable,
  kWriteDictionaryToPlistFile,
  kSendMagicPacket,
  kSendEchoAndRecvReply,
  kPdeSnmpGet,
  kCancelFileWrite,
  kPdeGetIpAddress,
};

// Selector texts in protocol order; they name the method on the wire.
inline constexpr std::array<std::string_view, 7> kSelectors = {
    "isFilePathWritable_XPC:reply:",
    "writeDictionaryToPlistFile_XPC:reply:",
    "sendMagicPacket_XPC:reply:",
    "sendEchoAndRecvReply_XPC:reply:",
    "pdeSnmpGet_XPC:reply:",
    "cancelFileWrite_XPC:reply:",
    "pdeGetIpAddress_XPC:reply:",
};

std::string_view SelectorOf(Method method);
// Only the seven protocol selectors resolve; anything else is not callable.
std::optional<Method> MethodFromSelector(std::string_view selector);

// The seven operations as the service implements them; callers reach them
// through the transport by selector text.
class XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 {
 public:
  virtual ~XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61() = default;
  virtual void isFilePathWritable_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void writeDictionaryToPlistFile_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void sendMagicPacket_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void sendEchoAndRecvReply_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void pdeSnmpGet_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void cancelFileWrite_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
  virtual void pdeGetIpAddress_XPC(const RequestString& request, const ReplyHandler& reply) = 0;
};

// Routes one call to the named method of `target`.
void Dispatch(XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& target, Method method,
              const RequestString& request, const ReplyHandler& reply);

}  // namespace helper
