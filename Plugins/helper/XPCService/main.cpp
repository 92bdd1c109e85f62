#include "XPCService/clean_start.h"
#include "XPCService/echo_probe.h"
#include "XPCService/service_delegate.h"
#include "XPCService/service_state.h"

int main(int argc, char** argv) {
  // First thing, whoever started us: signals that end us and one creation
  // mask, whatever the starter left (a created file's mode must not depend
  // on which call came first).
  helper::ResetSignals();
  helper::SetCreationMask();
  // Before any thread exists, so that every thread has the limited sets.
  helper::LimitCapabilities();
  return helper::RunService(argc, argv);
}
