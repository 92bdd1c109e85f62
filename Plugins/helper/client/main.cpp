#include <cstdio>

#include "client/client_tool.h"

int main(int argc, char** argv) { return helper::RunClient(argc, argv, stdout, stderr); }
