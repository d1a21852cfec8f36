// Live capture of tagged frames on Linux, where the kernel takes the VLAN tag
// off a received frame and libpcap puts it back: frames with one and two
// tags (IPv4 and IPv6) are sent through a veth pair in a private network
// namespace, and pavex --vlan --ipv6 on the receiving end reports them and
// writes them to its -O file as they were sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "frames.h"
#include "process.h"

using namespace testing_support;
using frames::Bytes;

namespace {

// Frames from va to vb (to vb's MAC address is not needed: pavex captures
// in promiscuous mode), each with a payload that names it.
std::vector<Bytes> tagged_frames() {
  auto udp4 = [](const std::string& text) {
    return frames::ethernet(
        frames::ipv4({.source = "10.9.0.1", .destination = "10.9.0.2", .protocol = 17},
                     frames::udp(40000, 9999, frames::bytes_of(text))));
  };
  auto udp6 = [](const std::string& text) {
    return frames::ethernet(
        frames::ipv6({.source = "fd00::1", .destination = "fd00::2", .next_header = 17},
                     frames::udp(40000, 9999, frames::bytes_of(text))),
        0x86dd);
  };
  return {
      udp4("hello-untagged"),
      frames::vlan_tagged(udp4("hello-tagged"), {0x8100}),
      frames::vlan_tagged(udp6("hello-tagged6"), {0x8100}),
      frames::vlan_tagged(udp4("hello-double"), {0x88a8, 0x8100}),
  };
}

bool file_holds(const std::string& path, const std::string& text) {
  return read_file(path).find(text) != std::string::npos;
}

// Waits up to 10 s for text to appear in the file at path.
bool wait_for_text(const std::string& path, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (file_holds(path, text)) return true;
    usleep(20000);
  }
  return false;
}

// In a child process of the test: a network namespace of its own with a veth
// pair va-vb, pavex with args on vb (output in dir), the frames sent on va
// through a packet socket once the filter is installed, and SIGINT once
// last_report is out. Ends with 0, or the number of the step that failed.
[[noreturn]] void capture_in_namespace(const std::string& dir, const std::vector<std::string>& args,
                                       const std::string& last_report) {
  if (unshare(CLONE_NEWNET) != 0) _exit(80);
  if (system("ip link set lo up && ip link add va type veth peer name vb && "
             "ip link set va up && ip link set vb up") != 0) {
    _exit(81);
  }
  std::string out = dir + "/out";
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(126);
    if (freopen((dir + "/err").c_str(), "w", stderr) == nullptr) _exit(126);
    std::vector<char*> argv{const_cast<char*>(pavex_binary())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) _exit(82);
  int code = 0;
  if (!wait_for_text(out, "match: hello\n")) code = 83;
  int sock = socket(AF_PACKET, SOCK_RAW, 0);
  sockaddr_ll to = {};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex("va"));
  to.sll_halen = 6;
  if (code == 0 && (sock < 0 || to.sll_ifindex == 0)) code = 84;
  for (const Bytes& frame : tagged_frames()) {
    if (code == 0 && sendto(sock, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof to) != static_cast<ssize_t>(frame.size())) {
      code = 85;
    }
  }
  if (code == 0 && !wait_for_text(out, last_report)) code = 86;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  _exit(code);
}

}  // namespace

TEST(Live, VlanTagsThatTheKernelTookOff) {
  if (std::string missing = missing_capabilities({kCapSysAdmin, kCapNetRaw}); !missing.empty()) {
    GTEST_SKIP() << missing << " (a capture in a network namespace)";
  }
  const std::vector<Bytes> sent = tagged_frames();
  const std::string reports[] = {
      "\nU 10.9.0.1:40000 -> 10.9.0.2:9999\nhello-untagged\n",
      "\nU 10.9.0.1:40000 -> 10.9.0.2:9999\nhello-tagged\n",
      "\nU [fd00::1]:40000 -> [fd00::2]:9999\nhello-tagged6\n",
      "\nU 10.9.0.1:40000 -> 10.9.0.2:9999\nhello-double\n",
  };
  const std::string inner = "(ip or ip6) and ( udp port 9999 )";
  const std::string tags_then_ip =
      "(ether[12:2] = 0x0800 or ether[12:2] = 0x86dd or ((ether[12:2] = 0x8100 or "
      "ether[12:2] = 0x88a8 or ether[12:2] = 0x9100) and (ether[16:2] = 0x0800 or "
      "ether[16:2] = 0x86dd or ((ether[16:2] = 0x8100 or ether[16:2] = 0x88a8 or "
      "ether[16:2] = 0x9100) and (ether[20:2] = 0x0800 or ether[20:2] = 0x86dd))))) and ( ";
  struct Case {
    std::vector<std::string> words;
    std::string filter;            // the wrapped words the banner shows
    std::vector<size_t> reported;  // the frames of tagged_frames() reported
  } cases[] = {
      // Without filter words.
      {{}, "", {0, 1, 2, 3}},
      // Words that the wrapper nests behind "vlan", which libpcap turns into
      // tests of the tag the kernel keeps aside.
      {{"udp", "port", "9999"},
       inner + " or (vlan and (" + inner + " or (vlan and (" + inner + "))))",
       {0, 1, 2, 3}},
      // Words that test tags, which libpcap reads from the tag kept aside as
      // tcpdump does: UDP right behind the first tag leaves out the frame
      // with two.
      {{"vlan"}, tags_then_ip + "vlan )", {1, 2, 3}},
      {{"vlan", "and", "udp"}, tags_then_ip + "vlan and udp )", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    TempDir dir;
    std::string dump = dir.file("hits.pcap");
    std::vector<std::string> args = {"--vlan", "--ipv6", "-l", "-W", "byline",
                                     "-d",     "vb",     "-O", dump, "hello"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    std::string expected_reports;
    for (size_t i : c.reported) expected_reports += reports[i];
    std::string last = reports[c.reported.back()];
    last = last.substr(last.rfind("hello"));
    Child child([&] { capture_in_namespace(dir.path(), args, last); });
    RunResult result;
    child.finish(60, &result);
    EXPECT_EQ(result.status, 0) << read_file(dir.file("err"));
    // The marks of other packets (the kernel's own ICMPv6 on a new link)
    // are left out, and the statistics after the exit line.
    std::string out = read_file(dir.file("out"));
    out.erase(std::remove(out.begin(), out.end(), '#'), out.end());
    out = out.substr(0, out.find("exit\n") + 5);
    std::string filter = c.filter.empty() ? "" : "filter: " + c.filter + "\n";
    EXPECT_EQ(out, "interface: vb\n" + filter + "match: hello\noutput: " + dump + "\n" +
                       expected_reports + "exit\n");
    std::vector<frames::Record> records;
    ASSERT_TRUE(frames::read_capture(dump, &records));
    ASSERT_EQ(records.size(), c.reported.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].bytes, sent[c.reported[i]]) << i;
    }
  }
}
