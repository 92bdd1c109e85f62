#include "common/protocol.h"

namespace helper {

std::string_view SelectorOf(Method method) { return kSelectors[static_cast<size_t>(method)]; }

std::optional<Method> MethodFromSelector(std::string_view selector) {
  for (size_t i = 0; i < kSelectors.size(); ++i) {
    if (kSelectors[i] == selector) return static_cast<Method>(i);
  }
  return std::nullopt;
}

void Dispatch(XPC_Protocol5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61& target, Method method,
              const RequestString& request, const ReplyHandler& reply) {
  switch (method) {
    case Method::kIsFilePathWritable: return target.isFilePathWritable_XPC(request, reply);
    case Method::kWriteDictionaryToPlistFile: return target.writeDictionaryToPlistFile_XPC(request, reply);
    case Method::kSendMagicPacket: return target.sendMagicPacket_XPC(request, reply);
    case Method::kSendEchoAndRecvReply: return target.sendEchoAndRecvReply_XPC(request, reply);
    case Method::kPdeSnmpGet: return target.pdeSnmpGet_XPC(request, reply);
    case Method::kCancelFileWrite: return target.cancelFileWrite_XPC(request, reply);
    case Method::kPdeGetIpAddress: return target.pdeGetIpAddress_XPC(request, reply);
  }
}

}  // namespace helper
