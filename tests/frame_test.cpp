#include "platform/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace helper::frame {
namespace {

TEST(FrameTest, CallsRoundTripAndBrokenPayloadsAreRefused) {
  std::string selector;
  std::optional<std::string> request;
  ASSERT_TRUE(DecodeCall(EncodeCall("pdeSnmpGet_XPC:reply:", std::string("a\0b", 3)), &selector, &request));
  EXPECT_EQ(selector, "pdeSnmpGet_XPC:reply:");
  EXPECT_EQ(request, std::string("a\0b", 3));
  ASSERT_TRUE(DecodeCall(EncodeCall("x", std::nullopt), &selector, &request));
  EXPECT_FALSE(request);
  ASSERT_TRUE(DecodeCall(EncodeCall("x", std::string()), &selector, &request));
  EXPECT_EQ(request, "");

  const std::string broken[] = {
      "", std::string("\0", 1), std::string("\0\x05xy\x01", 5),       // selector past the end
      std::string("\0\x01x\x02", 4),                                   // unknown request mark
      std::string("\0\x01x\x00tail", 8),                               // "no request" with bytes
  };
  for (const std::string& payload : broken) {
    EXPECT_FALSE(DecodeCall(payload, &selector, &request)) << payload.size();
  }
}

TEST(FrameTest, ReadsWholeFramesAndRefusesOversizedOnes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  std::string payload;
  Reader reader(b.get());

  ASSERT_TRUE(Write(a.get(), "hello"));
  ASSERT_TRUE(Write(a.get(), ""));
  ASSERT_TRUE(Write(a.get(), std::string(10000, 'z')));  // larger than one read
  EXPECT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, "hello");
  EXPECT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, "");
  EXPECT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, std::string(10000, 'z'));
  EXPECT_EQ(reader.buffered(), 0u);

  EXPECT_FALSE(Write(a.get(), std::string(kMaxPayload + 1, 'x')));
  const unsigned char huge[4] = {0x00, 0x10, 0x00, 0x01};  // 1 MiB + 1
  ASSERT_EQ(::send(a.get(), huge, 4, 0), 4);
  EXPECT_EQ(reader.Next(&payload), Status::kTooLarge);

  int pair2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair2), 0);
  UniqueFd c(pair2[0]), d(pair2[1]);
  Reader cut_short(d.get());
  const unsigned char partial[6] = {0, 0, 0, 9, 'a', 'b'};
  ASSERT_EQ(::send(c.get(), partial, 6, 0), 6);
  c.reset();
  EXPECT_EQ(cut_short.Next(&payload), Status::kBroken);
  Reader at_end(d.get());
  EXPECT_EQ(at_end.Next(&payload), Status::kClosed);
}

// On a non-blocking stream a frame comes in pieces: each piece short of the
// whole answers kPending and is kept, never taken for the end of the stream.
TEST(FrameTest, ANonBlockingReaderKeepsPartsUntilTheFrameIsWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  ASSERT_EQ(::fcntl(b.get(), F_SETFL, O_NONBLOCK), 0);
  Reader reader(b.get());
  std::string payload;
  EXPECT_EQ(reader.Next(&payload), Status::kPending);

  const std::string bytes = EncodeFrame("hello") + EncodeFrame("");
  size_t sent = 0;
  for (const size_t cut : {1, 4, 6}) {  // inside the header, at its end, inside the payload
    ASSERT_EQ(::send(a.get(), bytes.data() + sent, cut - sent, 0), static_cast<ssize_t>(cut - sent));
    sent = cut;
    EXPECT_EQ(reader.Next(&payload), Status::kPending) << cut;
    EXPECT_EQ(reader.buffered(), cut);
  }
  const std::string rest = bytes.substr(sent);
  ASSERT_EQ(::send(a.get(), rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  ASSERT_TRUE(Write(a.get(), "tail"));  // EncodeFrame's bytes are the ones Write sends
  ASSERT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, "hello");
  ASSERT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, "");
  ASSERT_EQ(reader.Next(&payload), Status::kOk);
  EXPECT_EQ(payload, "tail");
  EXPECT_EQ(reader.Next(&payload), Status::kPending);
  a.reset();
  EXPECT_EQ(reader.Next(&payload), Status::kClosed);
}

// A frame far larger than the socket's buffer arrives over many reads while
// the writer is still sending; the reader must put each frame back together
// in order and keep the start of the next one.
TEST(FrameTest, FramesLargerThanTheSocketBufferArriveWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  std::string big(kMaxPayload, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  const std::string frames[] = {big, "between", big.substr(12345, 300001)};
  // An abandonable writer and reader (never abandoned) must do the same.
  UniqueFd never(::eventfd(0, EFD_CLOEXEC));
  for (const int abandon : {-1, never.get()}) {
    std::thread writer([&] {
      for (const std::string& f : frames) EXPECT_TRUE(Write(a.get(), f, abandon));
    });
    Reader reader(b.get(), abandon);
    std::string payload;
    for (const std::string& f : frames) {
      ASSERT_EQ(reader.Next(&payload), Status::kOk);
      EXPECT_TRUE(payload == f) << payload.size();
    }
    writer.join();
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A peer that neither takes a frame nor answers must not hold an abandonable
// wait once the abandon descriptor is readable.
TEST(FrameTest, AbandonedWaitsEndWithoutThePeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  UniqueFd abandon(::eventfd(0, EFD_CLOEXEC));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t one = 1;
    EXPECT_EQ(::write(abandon.get(), &one, sizeof one), 8);
  });
  const std::string big(kMaxPayload, 'x');  // far more than the socket buffer holds
  const bool written = Write(a.get(), big, abandon.get());
  const int error = errno;
  later.join();
  EXPECT_FALSE(written);
  EXPECT_EQ(error, ECANCELED);
  Reader reader(b.get(), abandon.get());  // some of the frame came, never all
  std::string payload;
  EXPECT_EQ(reader.Next(&payload), Status::kAbandoned);
}

}  // namespace
}  // namespace helper::frame
