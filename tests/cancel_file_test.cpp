#include "XPCService/cancel_file.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "XPCService/service_exported.h"
#include "XPCService/service_state.h"
#include "common/request_string.h"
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
  EXPECT_TRUE(CreateCancelFile(fresh));
  EXPECT_TRUE(CreateCancelFile(used));
  ::umask(inherited);

  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadFile(used), "\x01") << "an earlier cancel must not be emptied";

  EXPECT_FALSE(CreateCancelFile(""));
  EXPECT_FALSE(CreateCancelFile(dir.path()));
  EXPECT_FALSE(CreateCancelFile(dir.File("no-such-dir/file")));
  EXPECT_FALSE(CreateCancelFile(std::string_view("nul\0byte", 8)));
}

// The service's own watcher is reached only through the exported class, and
// fires into the process-wide flag.
TEST(CancelFileReadThreadTest, CancelWriteFiresTheSharedWatcher) {
  ScratchDir dir;
  const std::string path = dir.File("cancel");
  WriteFile(path, "");
  gCancelFlag = 0;
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  service.cancelFileReadThread(path);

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

}  // namespace
}  // namespace helper
