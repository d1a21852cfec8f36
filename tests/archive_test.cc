// The recipes for searching a capture archive with GNU parallel, run as the
// README and the manual page show them on a small archive: the reports in
// the order of the files, each run's -O file named after its input and the
// hits merged into one capture, and the search spread over capture hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "docs.h"
#include "frames.h"
#include "process.h"

using namespace testing_support;

namespace {

const std::string kSource = PAVEX_SOURCE_DIR;

// The archive: each capture is written as <stem>.pcap, then stored with its
// command (such as "zstd -q --rm", which leaves <stem>.pcap.zst), or kept
// as it is when there is none.
struct Stored {
  const char* stem;
  const char* store;
};
const Stored kArchive[] = {
    {"eth0-1", ""},
    {"eth0-2", "zstd -q --rm"},
    {"eth0-3", ""},
};

// The documents show an archive of .pcap.zst files; here the glob takes every
// file of the folder, however kArchive stores it.
std::string for_this_archive(std::string command) {
  replace_all(command, "archive/*.pcap.zst", "archive/*");
  return command;
}

// The commands of the example blocks, a line ending in a backslash joined to
// the next one as the shell joins them.
std::vector<std::string> commands_of(const std::vector<std::vector<std::string>>& blocks) {
  std::vector<std::string> commands;
  for (const auto& block : blocks) {
    bool continued = false;
    for (const std::string& line : block) {
      if (continued) {
        commands.back() += "\n" + line;
      } else {
        commands.push_back(line);
      }
      continued = !line.empty() && line.back() == '\\';
    }
  }
  return commands;
}

struct Recipes {
  std::string in_order;  // one pavex per file, reports in file order
  std::string hits;      // each run's -O file named after its input
  std::string merge;     // the hit files merged into one capture
  std::string on_hosts;  // each capture host searching its own files
};

// The one command of the list that holds marker.
std::string the_one_with(const std::vector<std::string>& commands, const std::string& marker) {
  std::vector<std::string> found;
  std::copy_if(commands.begin(), commands.end(), std::back_inserter(found),
               [&](const std::string& c) { return c.find(marker) != std::string::npos; });
  EXPECT_EQ(found.size(), 1u) << marker;
  return found.empty() ? "false" : found.front();
}

// The recipes, the same in the README and in the manual page.
Recipes recipes() {
  std::vector<std::string> readme = commands_of(markdown_blocks(
      read_file(kSource + "/README.md"), "## Searching a capture archive", "```sh"));
  std::vector<std::string> man =
      commands_of(man_page_blocks(read_file(kSource + "/pavex.8"), "SEARCHING A CAPTURE ARCHIVE"));
  EXPECT_EQ(readme, man);
  EXPECT_EQ(readme.size(), 4u);
  return {the_one_with(readme, "pavex -q -I {} 'GET|POST'"), the_one_with(readme, "-O {/.}"),
          the_one_with(readme, "mergecap"), the_one_with(readme, "--nonall")};
}

// The capture of one archive file: in the hour after the previous one, a
// GET and a POST naming the file among packets that do not match.
std::vector<frames::Record> capture_of(size_t index) {
  long start = 1058778303 + 3600 * static_cast<long>(index);
  std::string name = "/file-" + std::to_string(index + 1);
  std::vector<frames::Record> records;
  auto add = [&](frames::Bytes bytes) {
    long micros = static_cast<long>(records.size()) * 10;
    records.push_back({std::move(bytes), start + micros / 1000000, micros % 1000000});
  };
  for (size_t i = 0; i < 10; ++i) {
    add(frames::udp_frame("10.0.0.1", 5000, "10.0.0.2", 514, "nothing to see"));
  }
  add(frames::tcp_frame("192.168.1.5", 40312, "10.0.0.80", 80, frames::kAck | frames::kPsh,
                        "GET " + name + " HTTP/1.1\r\n\r\n"));
  add(frames::tcp_frame("10.0.0.80", 80, "192.168.1.5", 40312, frames::kAck | frames::kPsh,
                        "HTTP/1.1 200 OK\r\n\r\n"));
  add(frames::tcp_frame("192.168.1.7", 51000, "10.0.0.80", 80, frames::kAck | frames::kPsh,
                        "POST " + name + "/login HTTP/1.1\r\n\r\n"));
  return records;
}

// The packets of a capture that the recipes' expression matches.
std::vector<frames::Record> hits_of(const std::vector<frames::Record>& records) {
  std::vector<frames::Record> hits;
  for (const frames::Record& r : records) {
    std::string bytes(r.bytes.begin(), r.bytes.end());
    if (bytes.find("GET") != std::string::npos || bytes.find("POST") != std::string::npos) {
      hits.push_back(r);
    }
  }
  return hits;
}

// A folder to run the recipes in: pavex on the PATH, GNU parallel's home
// with the citation notice answered, two jobs at once.
class Workplace {
 public:
  Workplace() {
    bin_ = dir_.file("bin");
    std::filesystem::create_directories(bin_);
    EXPECT_EQ(symlink(pavex_binary(), (bin_ + "/pavex").c_str()), 0);
    std::filesystem::create_directories(dir_.file("home/.parallel"));
    write_file(dir_.file("home/.parallel/will-cite"), "");
  }
  const TempDir& dir() const { return dir_; }

  // Writes the archive into folder (relative to the workplace) and returns
  // the names of its files in archive order.
  std::vector<std::string> write_archive(const std::string& folder, size_t first, size_t count) {
    std::filesystem::create_directories(dir_.file(folder));
    std::vector<std::string> names;
    for (size_t i = first; i < first + count; ++i) {
      std::string plain = folder + "/" + kArchive[i].stem + ".pcap";
      EXPECT_TRUE(frames::write_capture(dir_.file(plain), capture_of(i)));
      if (*kArchive[i].store != '\0') {
        RunResult stored = run(std::string(kArchive[i].store) + " " + plain);
        EXPECT_EQ(stored.status, 0) << stored.err;
      }
      for (const auto& entry : std::filesystem::directory_iterator(dir_.file(folder))) {
        std::string name = entry.path().filename().string();
        if (starts_with(name, std::string(kArchive[i].stem) + ".pcap")) names.push_back(name);
      }
    }
    EXPECT_EQ(names.size(), count);
    return names;
  }

  // Runs command with sh in the workplace.
  RunResult run(const std::string& command, std::vector<std::string> env = {}) const {
    RunOptions options;
    options.env = {"TZ=UTC", "HOME=" + dir_.file("home"), "PARALLEL=-j2",
                   "PATH=" + bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_seconds = 60;
    return run_program("/bin/sh", {"sh", "-c", "cd \"$0\" || exit 1\n" + command, dir_.path()},
                       options);
  }

  // What the runs of pavex one file after another print, in the folder.
  std::string one_after_another(const std::string& folder, const std::vector<std::string>& names,
                                const std::string& line_prefix = "") const {
    std::string all;
    for (const std::string& name : names) {
      RunResult r = run("cd " + folder + " && pavex -q -I archive/" + name + " 'GET|POST'");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("input: archive/" + name + "\n"), std::string::npos);
      for (const std::string& line : lines_of(r.out)) all += line_prefix + line + "\n";
    }
    return all;
  }

 private:
  TempDir dir_;
  std::string bin_;
};

TEST(ArchiveRecipes, DocumentsShowTheSameCommands) {
  Recipes r = recipes();
  EXPECT_NE(r.in_order.find("archive/*.pcap.zst"), std::string::npos);
  EXPECT_NE(r.on_hosts.find("--sshloginfile"), std::string::npos);
}

TEST(ArchiveRecipes, ReportsOfEveryFileInFileOrder) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, 3);
  std::string expected = place.one_after_another(".", names);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(expected.find("GET /file-" + std::to_string(i + 1)), std::string::npos);
  }

  // The first file is a pipe whose bytes come a second after its run opens
  // it, so that this run ends after the others and only keeping the file
  // order prints it first.
  const std::string first = "archive/" + names[0];
  std::filesystem::create_directories(place.dir().file("late"));
  std::filesystem::rename(place.dir().file(first), place.dir().file("late/first"));
  ASSERT_EQ(mkfifo(place.dir().file(first).c_str(), 0644), 0);
  RunResult r = place.run("{ sleep 1; cat late/first; } > " + first + " & " +
                          for_this_archive(recipes().in_order));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

TEST(ArchiveRecipes, HitsOfEachFileNamedAfterItAndMerged) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, 3);
  Recipes recipe = recipes();

  RunResult searched = place.run(for_this_archive(recipe.hits));
  EXPECT_EQ(searched.status, 0) << searched.err;
  std::vector<frames::Record> expected;
  for (size_t i = 0; i < names.size(); ++i) {
    // {/.}: the name without its folder and its last extension.
    std::string hits_file = std::filesystem::path(names[i]).stem().string() + ".hits.pcap";
    SCOPED_TRACE(hits_file);
    EXPECT_NE(searched.out.find("output: " + hits_file + "\n"), std::string::npos);
    std::vector<frames::Record> hits;
    ASSERT_TRUE(frames::read_capture(place.dir().file(hits_file), &hits));
    EXPECT_EQ(hits.size(), 2u);
    std::vector<frames::Record> wanted = hits_of(capture_of(i));
    expected.insert(expected.end(), wanted.begin(), wanted.end());
  }

  RunResult merged = place.run(recipe.merge);
  EXPECT_EQ(merged.status, 0) << merged.err;
  std::vector<frames::Record> all;
  int link_type = 0;
  ASSERT_TRUE(frames::read_capture(place.dir().file("all.pcap"), &all, &link_type));
  EXPECT_EQ(link_type, 1);  // Ethernet
  ASSERT_EQ(all.size(), expected.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(all[i].seconds, expected[i].seconds) << i;
    EXPECT_EQ(all[i].micros, expected[i].micros) << i;
  }
}

// The hosts are folders (hosts/alpha, hosts/beta), each the home of its
// login with its own part of the archive; in place of ssh, a script that
// runs the command in the host's folder with the login's shell, so the
// command reaches it quoted as over a network. Like the ssh server, it sets
// SHELL to that shell, whatever the caller's environment holds: GNU
// parallel's remote side starts each job with $SHELL.
TEST(ArchiveRecipes, EachHostSearchesItsOwnFiles) {
  Workplace place;
  const std::string hosts[] = {"alpha", "beta"};
  std::vector<std::string> alpha = place.write_archive("hosts/alpha/archive", 0, 1);
  std::vector<std::string> beta = place.write_archive("hosts/beta/archive", 1, 2);
  std::string expected = place.one_after_another("hosts/alpha", alpha, "alpha\t") +
                         place.one_after_another("hosts/beta", beta, "beta\t");
  write_file(place.dir().file("capture-hosts"), "alpha\nbeta\n");
  const std::string ssh = place.dir().file("ssh");
  write_file(ssh,
             "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do\n"
             "  case $1 in\n"
             "    -l|-p|-o|-i|-F) shift 2 ;;\n"
             "    -*) shift ;;\n"
             "    *) break ;;\n"
             "  esac\n"
             "done\n"
             "host=$1\n"
             "shift\n"
             "[ \"$1\" = -- ] && shift\n"
             "cd \"$(dirname \"$0\")/hosts/$host\" || exit 255\n"
             "SHELL=/bin/sh\n"
             "export SHELL\n"
             "exec \"$SHELL\" -c \"$*\"\n");
  ASSERT_EQ(chmod(ssh.c_str(), 0755), 0);

  RunResult r = place.run(for_this_archive(recipes().on_hosts), {"PARALLEL_SSH=" + ssh});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
  for (const std::string& host : hosts) {
    EXPECT_NE(r.out.find(host + "\tinput: archive/eth0-"), std::string::npos) << host;
  }
}

}  // namespace
