// SPDX-License-Identifier: MIT
// The installed tree: `cmake --install` into a staging prefix, then the staged
// client, library and example must find the staged service there, and nothing
// of the build tree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "test_support.h"

#if HELPER_ASAN
// This test loads the plug-in library with dlopen, so the library's
// thread_local error text lives in dynamic TLS. The leak checker keeps its
// own record of such blocks by intercepting __tls_get_addr, and that record
// of the dlopened module goes stale here: at exit its tracer reads a bogus
// range and crashes ("Tracer caught signal 11", "DTLS 6 at 0x2ed-..."). The
// blocks are reached through each thread's own TLS all the same.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace helper {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::ScratchDir;

// The build tree that holds the client under test.
std::string BuildDir() {
  for (fs::path dir = fs::path(test::ClientPath()).parent_path(); dir != dir.root_path();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt")) return dir;
  }
  return {};
}

std::string SourceDir() {
  std::istringstream cache(ReadFile(BuildDir() + "/CMakeCache.txt"));
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

// The first file under `root` with this name; the library directory depends
// on the configuration (lib, or lib/<multiarch> for a distribution build).
std::string FindUnder(const std::string& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  return fs::canonical(path, ec).string();
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

RunResult Shell(const std::string& command, const std::vector<std::string>& env = {}) {
  return test::Run("/bin/sh", {"-c", command}, env, 240);
}

// A private runtime directory, hence a service of its own, which is stopped
// when the directory goes.
class Runtime {
 public:
  Runtime() { ::chmod(dir_.path().c_str(), 0700); }
  ~Runtime() {
    if (const pid_t pid = ServicePid(); pid > 0) ::kill(pid, SIGKILL);
  }
  const std::string& path() const { return dir_.path(); }
  std::string Env() const { return "XDG_RUNTIME_DIR=" + dir_.path(); }
  // The service records its pid in the lock file once it listens.
  pid_t ServicePid() const {
    const std::string pid = ReadFile(dir_.File(std::string(kServiceName) + ".lock"));
    return pid.empty() ? -1 : static_cast<pid_t>(std::atol(pid.c_str()));
  }
  std::string ServiceProgram() const {
    const pid_t pid = ServicePid();
    return pid > 0 ? Canonical("/proc/" + std::to_string(pid) + "/exe") : "";
  }

 private:
  ScratchDir dir_;
};

class InstallLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = std::make_unique<ScratchDir>();
    install_ = Shell("cmake --install '" + BuildDir() + "' --prefix '" + stage_->path() + "'");
  }
  static void TearDownTestSuite() { stage_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(BuildDir().empty());
    ASSERT_EQ(install_.status, 0) << install_.out << install_.err;
  }

  static std::string Staged(const std::string& relative) { return stage_->path() + "/" + relative; }
  static std::string StagedService() { return Canonical(Staged("libexec/helper-service")); }

  static std::unique_ptr<ScratchDir> stage_;
  static RunResult install_;
  ScratchDir work_;
};

std::unique_ptr<ScratchDir> InstallLayoutTest::stage_;
RunResult InstallLayoutTest::install_;

TEST_F(InstallLayoutTest, EverythingLandsWhereTheOthersLookForIt) {
  for (const char* file :
       {"bin/helper-client", "libexec/helper-service", "lib/systemd/user/printer-helper.socket",
        "lib/systemd/user/printer-helper.service", "share/man/man1/helper-client.1",
        "share/man/man8/helper-service.8", "share/man/man3/printer_helper.3",
        "share/man/man5/printer-helper-snmp.conf.5", "share/doc/printer-helper/examples/snmp.conf",
        "share/bash-completion/completions/helper-client",
        "include/printer_helper.h"}) {
    EXPECT_TRUE(fs::exists(Staged(file))) << file;
  }
  for (const char* file : {"libprinter-helper.so.0", "libprinter-helper.so", "printer-helper.pc"}) {
    EXPECT_FALSE(FindUnder(stage_->path(), file).empty()) << file;
  }
  // systemd must listen where the programs look.
  EXPECT_NE(ReadFile(Staged("lib/systemd/user/printer-helper.socket"))
                .find("ListenStream=%t/" + std::string(kServiceName) + ".sock\n"),
            std::string::npos);
}

TEST_F(InstallLayoutTest, InstalledClientStartsTheInstalledServiceAndPrintsBothForms) {
  Runtime runtime;
  RunResult r = test::Run(Staged("bin/helper-client"),
                             {"IsFilePathWritable_XPC", work_.File("probe")}, {runtime.Env()});
  EXPECT_EQ(r.out, "IsFilePathWritable_XPC=TRUE\n") << r.err;
  EXPECT_EQ(runtime.ServiceProgram(), StagedService());
  // ps shows the service's plain path, and its socket is its user's alone
  // whatever the client's umask.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(runtime.ServicePid()) + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), StagedService());
  struct stat socket_stat {};
  ASSERT_EQ(::stat((runtime.path() + "/" + std::string(kServiceName) + ".sock").c_str(), &socket_stat), 0);
  EXPECT_EQ(socket_stat.st_mode & 07777, 0600u);

  // The hex line stays the default; --text prints the very text it encodes.
  const std::vector<std::string> get = {"PdeSnmpGet_XPC", "2", "NULL", work_.File("no/such"),
                                        "100", "3", "0"};
  const RunResult hex = test::Run(Staged("bin/helper-client"), get, {runtime.Env()});
  std::vector<std::string> as_text = get;
  as_text.insert(as_text.begin(), "--text");
  const RunResult text = test::Run(Staged("bin/helper-client"), as_text, {runtime.Env()});
  ASSERT_EQ(hex.status, 0);
  ASSERT_EQ(hex.out.find_first_not_of("0123456789ABCDEF"), hex.out.size() - 1) << hex.out;
  EXPECT_EQ(text.out, Unhex(hex.out) + "\n");
  EXPECT_EQ(text.out.rfind("PdeSnmpGet_XPC=", 0), 0u) << text.out;
}

// The staged library's C interface, loaded as a plug-in host would load it.
struct StagedLibrary {
  using Call = char* (*)(const char*, const char*);
  using CallWords = char* (*)(const char*, int, const char* const*);
  using One = char* (*)(const char*);

  explicit StagedLibrary(const std::string& path)
      : handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), ::dlclose) {
    if (!handle) return;
    call = Symbol<Call>("printer_helper_call");
    call_words = Symbol<CallWords>("printer_helper_call_words");
    writable = Symbol<One>("printer_helper_is_file_path_writable");
    plist = Symbol<Call>("printer_helper_write_dictionary_to_plist_file");
    snmp_get = Symbol<char* (*)(int, const char* const*)>("printer_helper_pde_snmp_get");
    cancel = Symbol<One>("printer_helper_cancel_file_write");
    last_error = Symbol<const char* (*)()>("printer_helper_last_error");
    release = Symbol<void (*)(char*)>("printer_helper_free");
  }
  bool loaded() const {
    return call && call_words && writable && plist && snmp_get && cancel && last_error && release;
  }
  template <typename F>
  F Symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(handle.get(), name));
  }
  // The reply as text, released; "NULL: <reason>" when there was none.
  std::string Reply(char* r) {
    std::string text = r ? r : std::string("NULL: ") + last_error();
    release(r);
    return text;
  }

  std::unique_ptr<void, int (*)(void*)> handle;
  Call call = nullptr;
  CallWords call_words = nullptr;
  One writable = nullptr;
  Call plist = nullptr;
  char* (*snmp_get)(int, const char* const*) = nullptr;
  One cancel = nullptr;
  const char* (*last_error)() = nullptr;
  void (*release)(char*) = nullptr;
};

TEST_F(InstallLayoutTest, LibraryCallsTheInstalledServiceAndReportsWhatItCannotDo) {
  StagedLibrary lib(FindUnder(stage_->path(), "libprinter-helper.so.0"));
  ASSERT_TRUE(lib.loaded()) << ::dlerror();
  const auto call = lib.call;
  const auto call_words = lib.call_words;
  const auto writable = lib.writable;
  const auto last_error = lib.last_error;
  // Nothing but the C interface leaves the library.
  EXPECT_EQ(lib.Symbol<void*>("_ZN6helper16ConnectToServiceESt17basic_string_viewIcSt11char_"
                              "traitsIcEEPNS_8UniqueFdEPNSt7__cxx1112basic_stringIcS2_SaIcEEERKNS_"
                              "14ConnectOptionsE"),
            nullptr);

  Runtime runtime;
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  auto reply = [&lib](char* r) { return lib.Reply(r); };
  const std::string probe = work_.File("probe");
  EXPECT_EQ(reply(writable(probe.c_str())), "TRUE");
  EXPECT_STREQ(last_error(), "");
  EXPECT_EQ(runtime.ServiceProgram(), StagedService());

  const std::string url = "file://" + work_.File("p.plist");
  EXPECT_EQ(reply(lib.plist(url.c_str(), "<dict/>")), "TRUE");
  EXPECT_EQ(ReadFile(work_.File("p.plist")), "<dict/>");
  const char* words[] = {probe.c_str(), "ignored"};
  EXPECT_EQ(reply(call_words("IsFilePathWritable_XPC", 2, words)), "TRUE");
  EXPECT_EQ(reply(call("isFilePathWritable_XPC:reply:", nullptr)), "FALSE");

  const char* with_null[] = {nullptr};
  struct Refused {
    const char* title;
    std::function<char*()> call;
    const char* error;
  };
  const Refused refused[] = {
      {"unknown operation", [&] { return call_words("pdeGetIpAddress_XPC", 1, words); },
       "unknown operation"},
      {"too few words", [&] { return call_words("SendEchoAndRecvReply_XPC", 1, words); },
       "needs 2 words"},
      {"negative count", [&] { return call_words("PdeSnmpGet_XPC", -1, words); }, "no words"},
      {"NULL word", [&] { return call_words("CancelFileWrite_XPC", 1, with_null); },
       "word 1 is NULL"},
      {"NULL path", [&] { return writable(nullptr); }, "word 1 is NULL"},
      {"unknown selector", [&] { return call("isFilePathWritable_XPC:", "x"); },
       "unknown selector"},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(c.call(), nullptr) << c.title;
    EXPECT_NE(std::string(last_error()).find(c.error), std::string::npos)
        << c.title << ": " << last_error();
  }
  lib.release(nullptr);

  // No service to reach (here: a directory where its socket belongs, so
  // that it cannot bind): a reason, not a reply.
  const std::string unusable = work_.File("unusable");
  ASSERT_EQ(::mkdir(unusable.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((unusable + "/" + std::string(kServiceName) + ".sock").c_str(), 0700), 0);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", unusable.c_str(), 1), 0);
  EXPECT_EQ(writable(probe.c_str()), nullptr);
  EXPECT_NE(std::string(last_error()).find("ended without serving"), std::string::npos)
      << last_error();
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Each call has its own connection: a cancel from a second thread is answered
// while the first thread's GET still waits for a printer that never answers
// (nothing listens on 127.0.0.1:161).
TEST_F(InstallLayoutTest, LibraryCancelFromAnotherThreadIsNotHeldUpByTheGet) {
  StagedLibrary lib(FindUnder(stage_->path(), "libprinter-helper.so.0"));
  ASSERT_TRUE(lib.loaded()) << ::dlerror();
  Runtime runtime;
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);

  const std::string cancel_file = work_.File("q.cancel");
  const char* words[] = {"2", "0", cancel_file.c_str(), "4000", "1", "0", "a", "b", "c",
                         "public", "e", "f", "127.0.0.1", "1.3.6.1.2.1.1.1.0"};
  std::atomic<bool> get_done{false};
  std::string get_reply;
  std::thread get([&] {
    get_reply = lib.Reply(lib.snmp_get(14, words));
    get_done = true;
  });
  // The GET makes its cancel file before it sends.
  for (int i = 0; i < 2000 && !fs::exists(cancel_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lib.Reply(lib.cancel(cancel_file.c_str())), "TRUE");
  EXPECT_FALSE(get_done) << "the cancel waited for the GET: " << get_reply;
  get.join();
  EXPECT_EQ(get_reply, "FALSE:rtn_ExitValue=-1");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(InstallLayoutTest, ExamplePlugInBuildsAgainstTheStagedTreeAndCallsTheService) {
  const std::string pc = FindUnder(stage_->path(), "printer-helper.pc");
  ASSERT_FALSE(pc.empty());
  const std::string pkg = "PKG_CONFIG_PATH='" + fs::path(pc).parent_path().string() +
                          "' pkg-config --define-variable=prefix='" + stage_->path() + "' ";
  const RunResult libdir = Shell(pkg + "--variable=libdir printer-helper");
  ASSERT_EQ(libdir.status, 0) << libdir.err;
  const std::string program = work_.File("plugin-example");
  const RunResult build =
      Shell(std::string("cc ") + HELPER_EXAMPLE_CFLAGS + " '" + SourceDir() + "/examples/plugin_example.c' $(" + pkg +
            "--cflags --libs printer-helper) -Wl,-rpath,'" +
            libdir.out.substr(0, libdir.out.find('\n')) + "' -o '" + program + "'");
  ASSERT_EQ(build.status, 0) << build.out << build.err;

  Runtime runtime;
  const RunResult r = test::Run(program, {work_.File("probe")},
                                   {runtime.Env(), "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "IsFilePathWritable_XPC=TRUE\nIsFilePathWritable_XPC=TRUE\n");
  EXPECT_EQ(runtime.ServiceProgram(), StagedService());
}

TEST_F(InstallLayoutTest, ManualPagesRenderWithoutWarnings) {
  if (Shell("command -v man").status != 0) GTEST_SKIP() << "man is not installed";
  for (const char* page : {"share/man/man1/helper-client.1", "share/man/man8/helper-service.8",
                           "share/man/man5/printer-helper-snmp.conf.5",
                           "share/man/man3/printer_helper.3"}) {
    const RunResult r = Shell("man --warnings -E UTF-8 -l '" + Staged(page) + "'",
                              {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.err, "") << page;
    EXPECT_NE(r.out.find("NAME"), std::string::npos) << page;
  }
}

// `man printer_helper_begin`, and the name of every other function the
// library exports, finds the library's page, whose NAME lists that function.
TEST_F(InstallLayoutTest, EveryExportedFunctionFindsTheLibrarysPage) {
  if (Shell("command -v man").status != 0) GTEST_SKIP() << "man is not installed";
  std::istringstream map(ReadFile(SourceDir() + "/Plugins/helper/plugin/printer_helper.map"));
  std::vector<std::string> exported;
  for (std::string line; std::getline(map, line);) {
    const size_t at = line.find("printer_helper_");
    if (at != std::string::npos && line.back() == ';') {
      exported.push_back(line.substr(at, line.size() - 1 - at));
    }
  }
  ASSERT_FALSE(exported.empty());
  for (const std::string& name : exported) {
    const RunResult r = Shell("man --warnings -E UTF-8 -M '" + Staged("share/man") + "' 3 " + name,
                              {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.out.rfind("PRINTER_HELPER(3)", 0), 0u) << name;
    EXPECT_NE(r.out.find("RETURN VALUE"), std::string::npos) << name;
    const size_t from = r.out.find("NAME\n"), to = r.out.find("\nLIBRARY");
    std::set<std::string> listed;
    std::istringstream words(from < to ? r.out.substr(from, to - from) : "");
    for (std::string word; words >> word;) {
      if (word.back() == ',') word.pop_back();
      listed.insert(word);
    }
    EXPECT_TRUE(listed.count(name)) << name << " is not in NAME";
  }
}

// The completion offers exactly what the client accepts first.
TEST_F(InstallLayoutTest, BashCompletionOffersTheClientsOperations) {
  if (Shell("command -v bash").status != 0) GTEST_SKIP() << "bash is not installed";
  const RunResult completion = test::Run(
      "/bin/bash",
      {"-c", "source \"$0\"; COMP_WORDS=(helper-client ''); COMP_CWORD=1; _helper_client; "
             "printf '%s\\n' \"${COMPREPLY[@]}\"",
       Staged("share/bash-completion/completions/helper-client")});
  ASSERT_EQ(completion.status, 0) << completion.err;
  std::set<std::string> offered;
  std::istringstream lines(completion.out);
  for (std::string line; std::getline(lines, line);) offered.insert(line);

  const RunResult help = test::Run(Staged("bin/helper-client"), {"--help"});
  std::set<std::string> accepted = {"--text", "--self-check", "-h", "--help", "--version"};
  std::istringstream usage(help.out);
  for (std::string line; std::getline(usage, line);) {
    // Operations are indented by two; a second synopsis line, further.
    if (line.rfind("  ", 0) == 0 && line[2] != ' ') {
      accepted.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  EXPECT_EQ(offered, accepted);
}

}  // namespace
}  // namespace helper
