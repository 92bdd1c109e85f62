#include "XPCService/service_exported.h"

namespace helper {
void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::isFilePathWritable_XPC(const RequestString&, const ReplyHandler& reply) { reply("FALSE"); }
void MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::writeDictionaryToPlistFile_XPC(const RequestString&, const ReplyHandler& reply) { reply("FALSE"); }
}
