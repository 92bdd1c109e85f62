#include "common/operation_words.h"

#include <optional>
#include <string>

#include "base/text_rules.h"
#include "common/request_string.h"

namespace helper {

namespace {

constexpr OperationWords kOperationWords[] = {
    {"IsFilePathWritable_XPC", Method::kIsFilePathWritable, 1},
    {"WriteDictionaryToPlistFile_XPC", Method::kWriteDictionaryToPlistFile, 2},
    {"SendMagicPacket_XPC", Method::kSendMagicPacket, 3},
    {"SendEchoAndRecvReply_XPC", Method::kSendEchoAndRecvReply, 2},
    {"PdeSnmpGet_XPC", Method::kPdeSnmpGet, 6},
    {"CancelFileWrite_XPC", Method::kCancelFileWrite, 1},
    {"PdeGetIpAddress_XPC", Method::kPdeGetIpAddress, 1},
};

}  // namespace

std::span<const OperationWords> AllOperationWords() { return kOperationWords; }

const OperationWords* FindOperationWords(std::string_view name) {
  for (const OperationWords& op : kOperationWords) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

RequestString BuildRequestFromWords(Method method, std::span<const std::string_view> w) {
  namespace rq = request;
  switch (method) {
    case Method::kIsFilePathWritable:
    case Method::kPdeGetIpAddress:
      if (!text::IsValidUtf8(w[0])) return std::nullopt;
      return std::string(w[0]);
    case Method::kWriteDictionaryToPlistFile:
      if (!text::IsValidUtf8(w[0]) || !text::IsValidUtf8(w[1])) return std::nullopt;
      return rq::BuildPlist(w[0], w[1]);
    case Method::kSendEchoAndRecvReply:
      if (!text::IsValidUtf8(w[0]) || !text::IsValidUtf8(w[1])) return std::nullopt;
      return rq::BuildEcho(w[0], w[1]);
    case Method::kSendMagicPacket:
      return rq::BuildMagicPacket(w[0], w[1], w[2]);
    case Method::kPdeSnmpGet:
      return rq::BuildSnmpGet(w);
    case Method::kCancelFileWrite:
      return rq::BuildCancelFileWrite(w[0]);
  }
  return std::nullopt;
}

}  // namespace helper
