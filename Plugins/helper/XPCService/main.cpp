#include "XPCService/echo_probe.h"
#include "XPCService/service_delegate.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread has the limited sets.
  helper::LimitCapabilities();
  return helper::RunService(argc, argv);
}
