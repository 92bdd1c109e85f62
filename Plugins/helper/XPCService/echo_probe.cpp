#include "XPCService/service_exported.h"

namespace helper {

// Placeholder until the echo probe lands.
void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::sendEchoAndRecvReply_XPC(
    const RequestString&, const ReplyHandler& reply) {
  reply("FALSE");
}

}  // namespace helper
