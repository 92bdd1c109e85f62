#include "client/client_tool.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_rules.h"
#include "client/self_check.h"
#include "common/operation_words.h"
#include "platform/transport_client.h"

#ifndef HELPER_VERSION
#define HELPER_VERSION "0"
#endif

namespace helper {

std::atomic<int32_t> g_LoopFlag{0};
std::atomic<int32_t> g_X{0};

int32_t TVCStringEncode(const void* source, char* destination, int32_t length) {
  if (source == nullptr || destination == nullptr) return 0;
  if (length <= 0) {
    destination[0] = '\0';
    return 0;
  }
  const std::string hex =
      text::Hex({static_cast<const uint8_t*>(source), static_cast<size_t>(length)});
  std::memcpy(destination, hex.c_str(), hex.size() + 1);
  return static_cast<int32_t>(hex.size());
}

std::string EscapeForTerminal(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length;
    const char32_t c = text::DecodeAt(text, i, &length);
    const bool malformed = c == 0xFFFD && length == 1;
    if (c == '\\') {
      out += "\\\\";
    } else if (malformed || (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) {
      for (size_t k = i; k < i + length; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        out += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]};
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

namespace {

constexpr const char kUsage[] =
    "usage: helper-client [--text] OPERATION WORD...\n"
    "       helper-client --self-check | -h | --help | --version\n"
    "  IsFilePathWritable_XPC PATH\n"
    "  WriteDictionaryToPlistFile_XPC URL CONTENTS\n"
    "  SendMagicPacket_XPC IP-ADDRESS MAC-ADDRESS PASSWORD [OFF]\n"
    "  SendEchoAndRecvReply_XPC IP-ADDRESS WAIT-MS\n"
    "  PdeSnmpGet_XPC ITYPE CANCELFLAG CANCELFILE TIMEOUT-MS RETRIES RTNCHARFLAG ARG...\n"
    "  CancelFileWrite_XPC CANCELFILE\n"
    "  PdeGetIpAddress_XPC SERVICE-NAME\n"
    "Calls helper-service once and prints its reply as one line.\n"
    "--text prints the reply of PdeSnmpGet_XPC as text instead of hexadecimal.\n"
    "--self-check tells what keeps calls from working, and how to fix it.\n"
    "-h, --help prints this text; --version the program's version.\n";

// The reply line's head. The lookup's line begins in lower case although its
// command word does not: callers match that text.
std::string LineHead(const OperationWords& op) {
  if (op.method == Method::kPdeGetIpAddress) return "pdeGetIpAddress_XPC=";
  return std::string(op.name) + "=";
}

void PrintReply(const OperationWords& op, const std::string& reply, bool as_text, std::FILE* out) {
  if (op.method == Method::kSendMagicPacket && g_X.load(std::memory_order_relaxed) == 0) return;
  if (op.method == Method::kPdeSnmpGet && as_text) {
    // For people reading it; scripts keep the hex line. A printer chooses
    // these bytes: raw, they could retitle or recolour the terminal, or
    // break the line.
    std::fprintf(out, "PdeSnmpGet_XPC=%s\n", EscapeForTerminal(reply).c_str());
  } else if (op.method == Method::kPdeSnmpGet) {
    const std::string text = "PdeSnmpGet_XPC=" + reply;
    std::string hex(2 * text.size() + 1, '\0');
    TVCStringEncode(text.data(), hex.data(), static_cast<int32_t>(text.size()));
    hex.resize(2 * text.size());
    std::fprintf(out, "%s\n", hex.c_str());
  } else {
    std::fprintf(out, "%s%s\n", LineHead(op).c_str(), reply.c_str());
  }
  std::fflush(out);
}

}  // namespace

int RunClient(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // The one option comes before the operation, so that no word of an
  // operation is ever taken for an option.
  const bool as_text = argc >= 2 && std::string_view(argv[1]) == "--text";
  if (as_text) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fputs(kUsage, err);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    std::fputs(kUsage, out);
    return 0;
  }
  if (name == "--self-check") return RunSelfCheck(out);
  if (name == "--version") {
    std::fprintf(out, "helper-client %s\n", HELPER_VERSION);
    return 0;
  }
  if (name.starts_with('-')) {
    // No operation name begins so: a mistyped option must not pass for an
    // unknown operation, which a script cannot tell from an empty reply.
    std::fprintf(err, "helper-client: unknown option '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  const OperationWords* op = FindOperationWords(name);
  if (op == nullptr) {
    // Nothing on standard output: callers read an empty line as "no reply".
    std::fprintf(err, "helper-client: unknown operation '%s' (see --help)\n", argv[1]);
    return 0;
  }
  const std::vector<std::string_view> words(argv + 2, argv + argc);
  if (words.size() < op->words) {
    std::fprintf(err, "helper-client: %s needs %zu word%s\n%s", argv[1], op->words,
                 op->words == 1 ? "" : "s", kUsage);
    return 2;
  }
  if (op->method == Method::kSendMagicPacket && (words.size() < 4 || words[3] != "OFF")) {
    g_X = 1;
  }

  // The call on this thread: connect, send, read the reply, print it.
  const RequestString request = BuildRequestFromWords(op->method, words);
  std::string reply;
  std::string error;
  if (!CallService(kServiceName, SelectorOf(op->method), request, &reply, &error)) {
    // Nothing on standard output; one line on standard error; status 0.
    std::fprintf(err, "helper-client: %s\n", error.c_str());
    std::fflush(err);
    g_LoopFlag = 1;
    return 0;
  }
  PrintReply(*op, reply, as_text, out);
  g_LoopFlag = 1;
  return 0;
}

}  // namespace helper
