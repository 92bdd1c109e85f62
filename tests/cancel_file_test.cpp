#include "XPCService/cancel_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "XPCService/snmp_get.h"
#include "base/unique_fd.h"
#include "common/request_string.h"
#include "platform/caller_view.h"
#include "scripted_agent.h"
#include "test_support.h"

namespace helper {
namespace {

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string CancelWrite(const RequestString& request) {
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  std::string answer;
  int calls = 0;
  service.cancelFileWrite_XPC(request, [&](const std::string& reply) {
    answer = reply;
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  return answer;
}

TEST(CancelFileWriteTest, AppendsOneByteToAnExistingFile) {
  ScratchDir dir;
  const std::string path = dir.File("cancel");
  WriteFile(path, "ab");
  EXPECT_EQ(CancelWrite(request::BuildCancelFileWrite(path)), "TRUE");
  EXPECT_EQ(CancelWrite(request::BuildCancelFileWrite(path)), "TRUE");
  EXPECT_EQ(ReadFile(path), std::string("ab\x01\x01"));

  // Only the text before the first tag names the file; the rest is ignored.
  EXPECT_EQ(CancelWrite(path + ":CancelFileName:elsewhere:CancelFileName:"), "TRUE");
  EXPECT_EQ(ReadFile(path).size(), 5u);
  EXPECT_FALSE(Exists(dir.File("elsewhere")));
}

TEST(CancelFileWriteTest, RequestsWithoutAWritableExistingFileAnswerFalseAndCreateNothing) {
  ScratchDir dir;
  const std::string missing = dir.File("never-made");
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("a-directory")));
  struct Case {
    const char* title;
    RequestString request;
  };
  const Case cases[] = {
      {"missing file", request::BuildCancelFileWrite(missing)},
      {"directory", request::BuildCancelFileWrite(dir.File("a-directory"))},
      {"no tag", missing},
      {"empty path", std::string(":CancelFileName:")},
      {"no request string", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CancelWrite(c.request), "FALSE") << c.title;
  }
  EXPECT_FALSE(Exists(missing));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "nothing but the directory may exist";
}

TEST(CreateCancelFileTest, CreatesRwRwRUnderAnyMaskAndKeepsExistingContents) {
  ScratchDir dir;
  const mode_t inherited = ::umask(077);
  const std::string fresh = dir.File("fresh");
  const std::string used = dir.File("used");
  WriteFile(used, "\x01");
  EXPECT_EQ(CreateCancelFile(fresh), CancelFileState::kCancelFile);
  EXPECT_EQ(CreateCancelFile(used), CancelFileState::kCancelFile);
  ::umask(inherited);

  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadFile(used), "\x01") << "an earlier cancel must not be emptied";

  EXPECT_EQ(CreateCancelFile(""), CancelFileState::kUnusable);
  EXPECT_EQ(CreateCancelFile(dir.path()), CancelFileState::kUnusable);
  EXPECT_EQ(CreateCancelFile(dir.File("no-such-dir/file")), CancelFileState::kUnusable);
  EXPECT_EQ(CreateCancelFile(std::string_view("nul\0byte", 8)), CancelFileState::kUnusable);
}

// Only what the cancel requests leave (nothing, or bytes of value 1) makes a
// file the watcher may delete.
TEST(CreateCancelFileTest, TellsCancelBytesFromTheUsersData) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const struct {
    const char* title;
    std::string contents;  // "": made empty; "-": not made
    CancelFileState state;
  } cases[] = {
      {"absent", "-", CancelFileState::kCancelFile},
      {"empty", "", CancelFileState::kCancelFile},
      {"cancel bytes", std::string(4096, '\x01'), CancelFileState::kCancelFile},
      {"text", "thesis", CancelFileState::kUserData},
      {"cancel bytes then text", "\x01\x01x", CancelFileState::kUserData},
      {"a zero byte", std::string(1, '\0'), CancelFileState::kUserData},
      {"more cancel bytes than requests leave", std::string(4097, '\x01'),
       CancelFileState::kUserData},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.File("file-" + std::to_string(++n));
    if (c.contents != "-") WriteFile(path, c.contents);
    EXPECT_EQ(CreateCancelFile(path), c.state) << c.title;
  }
  EXPECT_EQ(CreateCancelFile(dir.File("fifo")), CancelFileState::kUserData) << "no regular file";
}

// A name of the caller's must not hold a service thread: a cancel into a
// FIFO that nobody drains answers instead of waiting for room.
TEST(CancelFileWriteTest, AFullFifoAnswersAtOnce) {
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const UniqueFd held(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const std::string block(4096, 'x');
  while (::write(held.get(), block.data(), block.size()) > 0) {
  }
  while (::write(held.get(), "x", 1) > 0) {
  }

  auto answer = std::async(std::launch::async,
                           [&] { return CancelWrite(request::BuildCancelFileWrite(fifo)); });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the cancel waits on the FIFO";
  // Unblock a cancel that waits, so that the test ends either way.
  char sink[4096];
  while (!answered && answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    [[maybe_unused]] const ssize_t n = ::read(held.get(), sink, sizeof sink);
  }
  if (answered) {
    EXPECT_EQ(answer.get(), "FALSE");
  }
}

// The service may run as a session leader without a terminal (systemd
// starts it so); opening a caller's terminal must not make it the
// service's, which closing it would end with SIGHUP.
TEST(CancelFileTest, ATerminalNamedAsCancelFileNeverBecomesTheControllingTerminal) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const std::string terminal = ::ptsname(master.get());
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "cancel request" : "GET request");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setsid() < 0) ::_exit(2);
      if (append) {
        (void)AppendCancelByte(terminal);
      } else {
        (void)CreateCancelFile(terminal);
      }
      // Opens only when the session has a controlling terminal.
      ::_exit(::open("/dev/tty", O_RDWR | O_CLOEXEC) < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the terminal became the controlling terminal";
  }
}

TEST(LoggedTextTest, EscapesWhatIsNotPrintableAndCapsTheLength) {
  const struct {
    const char* title;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain path", "/tmp/cancel:CancelFileName:", "/tmp/cancel:CancelFileName:"},
      {"empty", "", ""},
      {"terminal controls", "\x1B]0;x\x07\x1B[31m\nline\t\x7F",
       "\\x1B]0;x\\x07\\x1B[31m\\x0Aline\\x09\\x7F"},
      {"bytes above ASCII, a C1 control among them", "caf\xC3\xA9 \xC2\x9B",
       "caf\\xC3\\xA9 \\xC2\\x9B"},
      {"a backslash, so that an escape cannot be forged", "a\\x41", "a\\x5Cx41"},
      {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"exactly the limit", std::string(kLoggedTextLimit, 'a'), std::string(kLoggedTextLimit, 'a')},
      {"over the limit", std::string(kLoggedTextLimit + 1, 'a'),
       std::string(kLoggedTextLimit, 'a') + "[cut]"},
      {"a megabyte of escapes", std::string(1 << 20, '\x1B'),
       [] {
         std::string s;
         for (size_t i = 0; i < kLoggedTextLimit; ++i) s += "\\x1B";
         return s + "[cut]";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedText(c.text), c.shown) << c.title;
}

// The service's own watcher is reached only through the exported class, and
// fires into the process-wide flag.
TEST(CancelFileReadThreadTest, CancelWriteFiresTheSharedWatcher) {
  ScratchDir dir;
  const std::string path = dir.File("cancel");
  WriteFile(path, "");
  gCancelFlag = 0;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  const CancelWatch watch = service.cancelFileReadThread(path);

  EXPECT_EQ(CancelWrite(request::BuildCancelFileWrite(path)), "TRUE");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((gCancelFlag.load() == 0 || Exists(path)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gCancelFlag.load(), 1);
  EXPECT_FALSE(Exists(path));
  // Once the watcher has deleted the file there is nothing left to cancel.
  EXPECT_EQ(CancelWrite(request::BuildCancelFileWrite(path)), "FALSE");
  EXPECT_FALSE(Exists(path));
  gCancelFlag = 0;
}

// A sandboxed caller's cancel file is its own: made, grown and found beneath
// its root, never where the host's name would lead. The root here is a
// directory of the scratch directory; "victim" beside it stands for the
// host's files.
class CancelFileInViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    WriteFile(victim_, "host's");
    ASSERT_EQ(::symlink(victim_.c_str(), (root_ + "/abs-out").c_str()), 0);
    view_ = std::make_shared<const CallerView>(
        UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), true);
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(victim_), "host's");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2)
        << "something was made beside the root";
  }

  ScratchDir dir_;
  const std::string root_ = dir_.File("root");
  const std::string victim_ = dir_.File("victim");
  std::shared_ptr<const CallerView> view_;
};

TEST_F(CancelFileInViewTest, CreatedAndGrownBeneathTheRootOnly) {
  const struct {
    const char* title;
    std::string path;
    const char* made;  // beneath the root; null: kUnusable
  } cases[] = {
      {"a new name", "/cancel", "/cancel"},
      {"a relative name, from the root", "relative", "/relative"},
      {"\"..\" past the root", "/../victim", "/victim"},
      {"the host's own name of a host file", victim_, nullptr},
      {"a link to the host's name of a host file", "/abs-out", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(CreateCancelFile(c.path, *view_),
              c.made ? CancelFileState::kCancelFile : CancelFileState::kUnusable);
    EXPECT_EQ(AppendCancelByte(c.path, *view_), c.made != nullptr);
    if (c.made != nullptr) {
      EXPECT_EQ(ReadFile(root_ + c.made), "\x01");
      struct stat st;
      ASSERT_EQ(::stat((root_ + c.made).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0664u);
      ::unlink((root_ + c.made).c_str());
    }
    ExpectOutsideUntouched();
  }
  // Growing never creates: a name the sandbox does not show is missing.
  EXPECT_FALSE(AppendCancelByte("/missing", *view_));
  EXPECT_FALSE(Exists(root_ + "/missing"));
}

// A GET in the caller's view makes its cancel file beneath the root, and a
// cancel request through that view (another connection of the same caller)
// fires its watcher: the GET answers -1 and the file goes.
TEST_F(CancelFileInViewTest, ACancelThroughTheViewEndsARunningGet) {
  const std::string name = "/cancel-" + std::to_string(::getpid());
  ASSERT_FALSE(Exists(name)) << "the service's own root must not have it";
  test::ScriptedAgent silent(test::ScriptedAgent::Silent());
  const std::string request = "8:argCount:2:iType:0:cancelFlag:" + name +
                              ":CancelFileName:3000:gSnmpTimeout:1:gSnmpRetries:0:rtnCharFlag:"
                              "a:arg:b:arg:c:arg:public:arg:e:arg:f:arg:127.0.0.1:arg:"
                              "1.3.6.1.4.1.99999.1.1.0:arg:";
  gCancelFlag = 0;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 getter(view_);
  std::string reply;
  std::thread query([&] { reply = detail::PdeSnmpGetReply(getter, request, silent.port()); });
  ASSERT_TRUE(silent.WaitForRequest(std::chrono::seconds(20)));
  EXPECT_TRUE(Exists(root_ + name));

  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 canceller(view_);
  std::string cancel_reply;
  canceller.cancelFileWrite_XPC(name + ":CancelFileName:",
                                [&](const std::string& r) { cancel_reply = r; });
  query.join();
  EXPECT_EQ(cancel_reply, "TRUE");
  EXPECT_EQ(reply, "FALSE:rtn_ExitValue=-1");
  EXPECT_TRUE(test::WaitFor([&] { return !Exists(root_ + name); }))
      << "the watcher deletes the file it fired on, in the view";
  EXPECT_FALSE(Exists(name));
  ExpectOutsideUntouched();
  gCancelFlag = 0;
}

}  // namespace
}  // namespace helper
