// SPDX-License-Identifier: MIT
// What the service puts right first thing, whoever started it: a client, the
// plug-in library from a thread of any mask, systemd, a shell under nohup.
// Blocked or ignored signals and stray descriptors survive exec, so a
// careful starter is not enough.
#pragma once

#include <vector>

namespace helper {

// Empties the signal mask and gives every ignored signal its default action
// back, so that SIGTERM, SIGINT and SIGHUP end the service. Handlers that
// the process installed itself (a sanitizer runtime's) stay.
void ResetSignals();

// Keeps the service's memory (passphrases, localised keys) out of core
// files and away from debuggers of the same user: no core, whatever limit
// the starter left, and not dumpable, so that neither the kernel nor a
// ptrace or /proc/PID/mem reader of our user gets at it. An install with
// the file capability is undumpable already; every other one is not.
void MakeUndumpable();

// The descriptors that systemd socket activation passed to this process
// (3 and up), or none.
std::vector<int> ActivationDescriptors();

// Closes every descriptor above the standard streams except `keep`.
// Called before any thread or descriptor of our own exists; sanitizer
// runtimes open none before main.
void CloseInheritedDescriptors(const std::vector<int>& keep);

}  // namespace helper
