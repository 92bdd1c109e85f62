// SPDX-License-Identifier: MIT
// The exported class: one instance per accepted connection, holding only
// whose reach its caller has. Each method cuts its fields, does the work on the calling thread and
// calls the reply handler exactly once before it returns.
//
// The methods are defined beside the work they do (file_operations.cpp,
// snmp_get.cpp, cancel_file.cpp, magic_packet.cpp, echo_probe.cpp,
// address_lookup.cpp).
#pragma once

#include <memory>
#include <string>

#include "XPCService/cancel_file.h"
#include "XPCService/cancel_watcher.h"
#include "common/protocol.h"
#include "platform/caller_view.h"

namespace helper {

class MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 final
    : public XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 {
 public:
  // A caller in the service's own namespaces.
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61();
  // The connection's caller, as the transport found it at accept.
  explicit MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61(
      std::shared_ptr<const CallerView> caller);

  // Whose reach every operation of this connection has.
  const CallerView& caller() const { return *caller_; }

  void isFilePathWritable_XPC(const RequestString& request, const ReplyHandler& reply) override;
  void writeDictionaryToPlistFile_XPC(const RequestString& request, const ReplyHandler& reply) override;
  void sendMagicPacket_XPC(const RequestString& request, const ReplyHandler& reply) override;
  void sendEchoAndRecvReply_XPC(const RequestString& request, const ReplyHandler& reply) override;
  // Not part of the protocol, so no connection can reach it: it hands a
  // cancel file to the watcher, with what the request found in it. The
  // watch lasts while the returned handle does: the GET holds it until it
  // has its reply.
  [[nodiscard]] CancelWatch cancelFileReadThread(
      const std::string& path, CancelFileState state = CancelFileState::kCancelFile);
  void pdeSnmpGet_XPC(const RequestString& request, const ReplyHandler& reply) override;
  void cancelFileWrite_XPC(const RequestString& request, const ReplyHandler& reply) override;
  void pdeGetIpAddress_XPC(const RequestString& request, const ReplyHandler& reply) override;

 private:
  std::shared_ptr<const CallerView> caller_;  // never null
};

}  // namespace helper
