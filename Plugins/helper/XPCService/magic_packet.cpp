#include "XPCService/service_exported.h"

namespace helper {

// Placeholder until the magic packet lands.
void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::sendMagicPacket_XPC(
    const RequestString&, const ReplyHandler& reply) {
  reply("-1");
}

}  // namespace helper
