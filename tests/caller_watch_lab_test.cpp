// SPDX-License-Identifier: MIT
// The pause after a failed send, through a real service: probes and GETs
// aimed at the broadcast address, which no socket here may send to, each
// with the longest wait its request can name. More of them than the service
// has workers, then every caller hangs up: the workers must be free for the
// next call, not held for the rest of their pauses. Inside the lab only,
// though nothing leaves: the kernel refuses the sends before any packet.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "common/protocol.h"
#include "common/request_string.h"
#include "platform/frame.h"
#include "platform/transport_client.h"
#include "test_support.h"

namespace helper {
namespace {

using test::WaitFor;

// Beyond the service's 128 workers, so that every worker takes one.
constexpr int kCalls = 130;
constexpr size_t kWorkers = 128;

TEST(CallerWatchLabTest, PausesAfterAFailedSendEndWithTheirCallers) {
  HELPER_REQUIRE_LAB();
  test::ScratchDir files;
  const struct {
    const char* title;
    const char* selector;
    std::function<std::string(int)> request;
  } kinds[] = {
      {"echo probe", "sendEchoAndRecvReply_XPC:reply:",
       [](int) { return request::BuildEcho("255.255.255.255", "4294967295"); }},
      {"SNMP GET", "pdeSnmpGet_XPC:reply:",
       [&files](int i) {
         const std::string cancel_file = files.File("cancel-" + std::to_string(i));
         const std::string_view words[] = {"2", "NULL", cancel_file, "2147483647", "1", "0",
                                           "a", "b", "c", "public", "e", "f", "255.255.255.255",
                                           "1.3.6.1.2.1.1.1.0"};
         return request::BuildSnmpGet(words);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.title);
    test::ScratchDir runtime;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
    ConnectOptions options;
    options.service_program = test::ServicePath();
    std::string error;

    std::vector<UniqueFd> callers;
    for (int i = 0; i < kCalls; ++i) {
      UniqueFd fd;
      ASSERT_TRUE(ConnectToService(kServiceName, &fd, &error, options)) << error;
      ASSERT_TRUE(frame::Write(fd.get(), frame::EncodeCall(kind.selector, kind.request(i))));
      callers.push_back(std::move(fd));
    }
    const std::set<pid_t> services = test::ServicesOf(runtime.path());
    ASSERT_EQ(services.size(), 1u);
    const pid_t service = *services.begin();
    // Workers are started for calls only: this many threads means every
    // worker holds one of the pauses.
    const std::string tasks = "/proc/" + std::to_string(service) + "/task";
    ASSERT_TRUE(WaitFor([&] { return test::CountEntries(tasks) > kWorkers; }))
        << test::CountEntries(tasks) << " threads";

    callers.clear();  // every caller hangs up

    // The next call finds a worker; bounded only to catch one held for the
    // rest of a pause of over half an hour.
    UniqueFd next;
    ASSERT_TRUE(ConnectToService(kServiceName, &next, &error, options)) << error;
    ASSERT_TRUE(frame::Write(next.get(), frame::EncodeCall("isFilePathWritable_XPC:reply:",
                                                           files.File("probe"))));
    pollfd answered{next.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20000), 1) << "no worker came free after the hang-ups";
    std::string reply;
    frame::Reader reader(next.get());
    ASSERT_EQ(reader.Next(&reply), frame::Status::kOk);
    EXPECT_EQ(reply, "TRUE");

    for (pid_t pid : test::ServicesOf(runtime.path())) ::kill(pid, SIGKILL);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace helper
