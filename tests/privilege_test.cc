// Giving up privileges: as root the run continues as "nobody" (so the -O
// file belongs to it), an ordinary user cannot change to "nobody" unless -R
// keeps its identity, and without an account "nobody" the run does not go on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

const std::string kReport = "\nU 10.0.0.1:53 -> 10.0.0.2:99\n";

struct Fixture {
  TempDir dir;
  std::string in = dir.file("in.pcap");
  std::string pavex = dir.file("pavex");

  Fixture() {
    EXPECT_TRUE(
        frames::write_capture(in, {{frames::udp_frame("10.0.0.1", 53, "10.0.0.2", 99, "x")}}));
    // A copy that any user can run, wherever the build tree lies.
    std::filesystem::copy_file(pavex_binary(), pavex);
    chmod(pavex.c_str(), 0755);
  }
};

uid_t nobody_uid() {
  const passwd* account = getpwnam("nobody");
  return account != nullptr ? account->pw_uid : 0;
}

uid_t owner_of(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

TEST(Privileges, OutputFileIsCreatedAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_NE(nobody_uid(), 0u) << "no account nobody";
  Fixture f;
  const std::pair<std::vector<std::string>, uid_t> cases[] = {
      {{}, nobody_uid()},
      {{"-R"}, 0},
  };
  for (const auto& [extra, owner] : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    std::string out = f.dir.file("out" + std::to_string(owner) + ".pcap");
    std::vector<std::string> args{"-qq", "-I", f.in, "-O", out};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_pavex(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "input: " + f.in + "\noutput: " + out + "\n" + kReport);
    EXPECT_EQ(owner_of(out), owner);
  }
}

TEST(Privileges, OutputDirectoryThatNobodyCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Fixture f;
  std::string locked = f.dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::string out = locked + "/out.pcap";

  RunResult dropped = run_pavex({"-qq", "-I", f.in, "-O", out});
  EXPECT_EQ(dropped.status, 255);
  EXPECT_EQ(dropped.out, "input: " + f.in + "\n");
  EXPECT_EQ(dropped.err, "fatal: " + out + ": Permission denied\n");

  RunResult kept = run_pavex({"-qq", "-R", "-I", f.in, "-O", out});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(owner_of(out), 0u);
}

TEST(Privileges, OrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_NE(nobody_uid(), 0u) << "no account nobody";
  Fixture f;
  const std::string nobody = std::to_string(nobody_uid());
  struct Case {
    std::string uid;
    std::vector<std::string> extra;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      // The change to "nobody" is refused to an ordinary user.
      {"1000", {}, "", "attempt to drop privileges failed: Operation not permitted\n", 255},
      // -R keeps the user's own identity.
      {"1000", {"-R"}, "input: " + f.in + "\n" + kReport, "", 0},
      // Already "nobody": nothing to change.
      {nobody, {}, "input: " + f.in + "\n" + kReport, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + " " + testing::PrintToString(c.extra));
    std::vector<std::string> args{
        "setpriv", "--reuid=" + c.uid, "--regid=" + c.uid, "--clear-groups", f.pavex, "-qq", "-I",
        f.in};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_program("/usr/bin/setpriv", args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Root that keeps its capabilities across the change of user (the secure
// bit no_setuid_fixup) can take its old IDs back: the drop's proof finds
// that, and no call failed, so the message names what the proof found and no
// system error text. Already in nobody's group, only the user is proved.
TEST(Privileges, OldIdsThatCanBeTakenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (std::string missing = missing_capabilities({kCapSetpcap}); !missing.empty()) {
    GTEST_SKIP() << missing << " (to set the secure bits)";
  }
  const passwd* account = getpwnam("nobody");
  ASSERT_NE(account, nullptr) << "no account nobody";
  const std::string nobody_group = std::to_string(account->pw_gid);
  Fixture f;
  const std::string failed = "attempt to drop privileges failed: ";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, failed + "the old group can still be taken back\n"},
      {{"--regid=" + nobody_group, "--clear-groups"},
       failed + "the old user can still be taken back\n"},
  };
  for (const auto& [setpriv, err] : cases) {
    SCOPED_TRACE(testing::PrintToString(setpriv));
    std::vector<std::string> args{"setpriv", "--securebits=+no_setuid_fixup"};
    args.insert(args.end(), setpriv.begin(), setpriv.end());
    args.insert(args.end(), {f.pavex, "-qq", "-I", f.in});
    RunResult r = run_program("/usr/bin/setpriv", args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST(Privileges, NoAccountNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (std::string missing = missing_capabilities({kCapSysAdmin}); !missing.empty()) {
    GTEST_SKIP() << missing << " (a private mount namespace)";
  }
  Fixture f;
  // An account database without "nobody", seen only inside a private mount
  // namespace; only the files source, so that no other source supplies it.
  std::string passwd = f.dir.file("passwd");
  std::string nsswitch = f.dir.file("nsswitch.conf");
  write_file(passwd, "root:x:0:0:root:/:/bin/sh\n");
  write_file(nsswitch, "passwd: files\ngroup: files\n");
  RunResult r =
      run_program("/usr/bin/unshare",
                  {"unshare", "-m", "sh", "-c",
                   "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/nsswitch.conf && "
                   "exec \"$0\" -qq -I \"$3\"",
                   f.pavex, passwd, nsswitch, f.in});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "attempt to drop privileges failed: No such file or directory\n");
}
