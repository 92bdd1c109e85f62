#include "XPCService/service_delegate.h"

int main(int argc, char** argv) { return helper::RunService(argc, argv); }
