#include "XPCService/service_exported.h"

// The exported class has no state; its methods live beside their operations.
