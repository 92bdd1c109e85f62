#include <malloc.h>

#include <cstdio>

#include "client/client_tool.h"

int main(int argc, char** argv) {
  // One short call: the thread that takes the reply shares the main heap
  // instead of setting up an arena of its own.
  mallopt(M_ARENA_MAX, 1);
  return helper::RunClient(argc, argv, stdout, stderr);
}
