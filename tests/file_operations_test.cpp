#include "XPCService/file_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "XPCService/service_exported.h"
#include "test_support.h"

namespace helper {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::string Call(void (MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::*method)(
                     const RequestString&, const ReplyHandler&),
                 const RequestString& request) {
  MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61 service;
  std::string reply;
  int calls = 0;
  (service.*method)(request, [&](const std::string& r) {
    reply = r;
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  return reply;
}

TEST(FileOperationsTest, PathTestLeavesTheFileSystemAsItFoundIt) {
  ScratchDir dir;
  const std::string existing = dir.File("existing");
  WriteFile(existing, "keep me");
  ::chmod(existing.c_str(), 0640);
  EXPECT_TRUE(isFilePathWritable_XPC(existing));
  EXPECT_EQ(ReadFile(existing), "keep me");

  const std::string fresh = dir.File("fresh");
  EXPECT_TRUE(isFilePathWritable_XPC(fresh));
  EXPECT_NE(::access(fresh.c_str(), F_OK), 0) << "a created probe file must be removed";

  EXPECT_FALSE(isFilePathWritable_XPC(dir.path()));  // a directory
  EXPECT_FALSE(isFilePathWritable_XPC(dir.File("missing/x")));

  // A dangling link is not followed into creating (and then deleting) its target.
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(isFilePathWritable_XPC(link));
  EXPECT_NE(::access(dir.File("target").c_str(), F_OK), 0);
  struct stat st;
  EXPECT_EQ(::lstat(link.c_str(), &st), 0) << "the link must stay";
}

TEST(FileOperationsTest, NeverRemovesAFileSomeoneElseCreatedMeanwhile) {
  ScratchDir dir;
  const std::string path = dir.File("raced");
  EXPECT_TRUE(detail::PathWritable(path, [&] { WriteFile(path, "theirs"); }));
  EXPECT_EQ(ReadFile(path), "theirs");

  // A file someone else removes between the check and the open is made
  // afresh and, being ours then, removed again.
  WriteFile(path, "theirs");
  EXPECT_TRUE(detail::PathWritable(path, [&] { ::unlink(path.c_str()); }));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileOperationsTest, PathLengthLimitIs255Bytes) {
  ScratchDir dir;
  std::string at_limit = dir.path() + "/";
  at_limit += std::string(255 - at_limit.size(), 'a');
  ASSERT_EQ(at_limit.size(), 255u);
  EXPECT_TRUE(isFilePathWritable_XPC(at_limit));
  EXPECT_FALSE(isFilePathWritable_XPC(at_limit + "b"));
  EXPECT_FALSE(isFilePathWritable_XPC(std::string("/tmp/a\0b", 8)));
  EXPECT_EQ(Call(&MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::isFilePathWritable_XPC,
                 std::nullopt),
            "FALSE");
}

TEST(FileOperationsTest, UrlWriteReplacesContentsAtomicallyAndKeepsTheMode) {
  ScratchDir dir;
  const std::string path = dir.File("out.plist");
  const auto write = &MacPexServiceXPC5E3A91C2_7D40_4B18_A6F3_2C8E0D9B4F61::writeDictionaryToPlistFile_XPC;
  EXPECT_EQ(Call(write, "file://" + path + ":AddURL:END<a>:AddURL:END</a>"), "TRUE");
  EXPECT_EQ(ReadFile(path), "<a>:AddURL:END</a>");

  ::chmod(path.c_str(), 0604);
  EXPECT_EQ(Call(write, "file://localhost" + path + ":AddURL:ENDsecond"), "TRUE");
  EXPECT_EQ(ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  const std::string spaced = dir.File("with space");
  EXPECT_EQ(Call(write, "file://" + dir.path() + "/with%20space:AddURL:ENDx"), "TRUE");
  EXPECT_EQ(ReadFile(spaced), "x");

  const std::string refused[] = {
      "file://" + path,                                    // no tag
      "http://example.invalid/x:AddURL:ENDy",              // not a file URL
      "file://otherhost" + path + ":AddURL:ENDy",          // remote host
      "file:relative/x:AddURL:ENDy",                       // no absolute path
      "not a url" + path + ":AddURL:ENDy",
      "file://" + dir.path() + "/a%00b:AddURL:ENDy",       // embedded NUL
      "file://" + dir.path() + ":AddURL:ENDy",             // a directory
      "file://" + dir.path() + "/missing/x:AddURL:ENDy",
  };
  for (const std::string& request : refused) {
    EXPECT_EQ(Call(write, request), "FALSE") << request;
  }
  EXPECT_EQ(Call(write, std::nullopt), "FALSE");
  EXPECT_EQ(ReadFile(path), "second");
}

TEST(FileOperationsTest, CreatedFilesGetTheirDocumentedModes) {
  ScratchDir dir;
  const mode_t old = ::umask(077);
  // The path test sets the mask to 002 for good; later creations follow it.
  EXPECT_TRUE(isFilePathWritable_XPC(dir.File("probe")));
  EXPECT_TRUE(writeDictionaryToPlistFile_XPC("file://" + dir.File("new"), "x"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ::umask(old);
}

}  // namespace
}  // namespace helper
