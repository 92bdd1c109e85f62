#include "XPCService/service_state.h"

#include <sys/stat.h>

namespace helper {

std::atomic<int64_t> gSnmpTimeout{250};
std::atomic<int32_t> gSnmpRetries{3};
std::atomic<int32_t> gCancelFlag{0};
std::atomic<uint8_t> gtype{0};

void SetCreationMask() { ::umask(002); }

}  // namespace helper
