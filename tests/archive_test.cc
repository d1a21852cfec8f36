// The recipes for searching a capture archive with GNU parallel, run as the
// manual page shows them on a small archive with a hostile file
// name: the reports of every file tagged with its name in file order, with
// patterns that a shell or parallel's replacement strings would change; a
// failing file named with its message and counted in the exit status; each
// run's -O file named after its input and the hits merged per link type; and
// the search spread over capture hosts. Each is held against pavex run file
// by file, its words passed as they are.
#include <gtest/gtest.h>
#include <pcap/dlt.h>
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

// The pattern of the documented recipes, as they set it.
const std::string kExportLine = "export PATTERN='GET|POST'";

// How the manual page lists the failed runs of a --joblog.
const std::string kFailedRuns = "awk -F '\\t' 'NR > 1 && $7 != 0' search.log";

// The archive: each capture is written as <stem>.pcap with its link type,
// then stored with its command (such as "zstd -q --rm", which leaves
// <stem>.pcap.zst), or kept as it is when there is none. One name holds what
// a shell or parallel would read if it were not quoted, and one begins with
// "-", which a program given it bare would read as options (it comes first
// in the folder in every locale's order, as here).
struct Stored {
  const char* stem;
  const char* store;
  int link_type;
};
const Stored kArchive[] = {
    {"-eth0-1", "", DLT_EN10MB},
    {"eth0-2 it's \"$HOME\" `id` {} @x", "zstd -q --rm", DLT_EN10MB},
    {"eth0-3", "", DLT_EN10MB},
    {"tun0-4", "", DLT_RAW},
};

// Patterns that the shell or parallel would change or cut apart, each with a
// payload that it matches.
struct Hostile {
  const char* pattern;
  const char* payload;
};
const Hostile kHostile[] = {
    {"-v", "ls -v"},
    {"\\${jndi:", "x=${jndi:ldap://h/a}"},
    {"\"quoted\" value", "say \"quoted\" value"},
    {"a=`id`", "set a=`id` now"},
    {"\\$\\(id\\)", "run $(id) here"},
    {"it's here", "it's here"},
    {"{}", "json {} body"},
    {"{/.}", "path {/.} here"},
    {"alice@example", "mail alice@example.test"},
    {"logon|logout", "logout now"},
    {"C:\\\\temp", "dir C:\\temp"},
    {"line\none", "line\none"},
};

// The documents show an archive of .pcap.zst files; here the glob takes every
// file of the folder, however kArchive stores it.
std::string for_this_archive(std::string command) {
  replace_all(command, "archive/*.pcap.zst", "archive/*");
  return command;
}

// pattern between single quotes as the manual page says to write it: every ' as
// '\''.
std::string single_quoted(std::string pattern) {
  replace_all(pattern, "'", "'\\''");
  return "'" + pattern + "'";
}

// recipe with pattern in place of the one it sets.
std::string searching_for(std::string recipe, const std::string& pattern) {
  EXPECT_TRUE(starts_with(recipe, kExportLine + "\n")) << recipe;
  replace_all(recipe, kExportLine, "export PATTERN=" + single_quoted(pattern));
  return recipe;
}

struct Recipes {
  std::string in_order;  // one pavex per file, reports in file order
  std::string counted;   // the number of matching packets of each file
  std::string merged;    // each run's -O file named after its input, merged
  std::string on_hosts;  // each capture host searching its own files
};

// The one block that holds marker, as one script.
std::string the_one_with(const std::vector<std::vector<std::string>>& blocks,
                         const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& block : blocks) {
    std::string script;
    for (const std::string& line : block) script += line + "\n";
    if (script.find(marker) != std::string::npos) found.push_back(script);
  }
  EXPECT_EQ(found.size(), 1u) << marker;
  return found.empty() ? "false" : found.front();
}

// The recipes of the manual page, the one place that shows them.
Recipes recipes() {
  std::vector<std::vector<std::string>> man =
      man_page_blocks(read_file(kSource + "/pavex.8"), "SEARCHING A CAPTURE ARCHIVE");
  EXPECT_EQ(man.size(), 4u);
  return {the_one_with(man, "pavex -q -I {} --"), the_one_with(man, "--count"),
          the_one_with(man, "mergecap"), the_one_with(man, "--nonall")};
}

frames::Bytes without_ethernet_header(frames::Bytes bytes) {
  bytes.erase(bytes.begin(), bytes.begin() + 14);
  return bytes;
}

// The capture of one archive file: in the hour after the previous one, a
// GET and a POST naming the file and a payload for each hostile pattern,
// among packets that do not match.
std::vector<frames::Record> capture_of(size_t index) {
  long start = 1058778303 + 3600 * static_cast<long>(index);
  std::string name = "/file-" + std::to_string(index + 1);
  std::vector<frames::Record> records;
  auto add = [&](frames::Bytes bytes) {
    long micros = static_cast<long>(records.size()) * 10;
    if (kArchive[index].link_type == DLT_RAW) bytes = without_ethernet_header(std::move(bytes));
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
  for (const Hostile& h : kHostile) {
    add(frames::udp_frame("10.0.0.3", 5001, "10.0.0.4", 9999, h.payload));
  }
  return records;
}

// The packets of a capture that the recipes' pattern matches.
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

// Every line of text with prefix in front.
std::string tagged(const std::string& text, const std::string& prefix) {
  std::string out;
  for (const std::string& line : lines_of(text)) out += prefix + line + "\n";
  return out;
}

// What pavex run on one file after another prints, each line tagged as
// parallel's --tag tags it.
struct SerialRuns {
  std::string out;
  std::string err;
  int failed = 0;   // runs that ended with a status other than 0
  int reports = 0;  // header lines of TCP and UDP reports
};

// A folder to run the recipes in: pavex on the PATH, GNU parallel's home
// with the citation notice answered, two jobs at once.
class Workplace {
 public:
  Workplace() {
    bin_ = dir_.file("bin");
    std::filesystem::create_directories(bin_);
    // A copy, not a link: the recipes run pavex as an ordinary user too,
    // who may not be able to enter the folder the build lies in.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::copy_file(pavex_binary(), bin_ + "/pavex", error)) << error;
    std::filesystem::create_directories(dir_.file("home/.parallel"));
    write_file(dir_.file("home/.parallel/will-cite"), "");
    // pavex, as nobody, writes the -O files here.
    EXPECT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  }
  const TempDir& dir() const { return dir_; }

  // Writes the archive files first..first+count-1 into folder (relative to
  // the workplace) and returns their names in archive order.
  std::vector<std::string> write_archive(const std::string& folder, size_t first, size_t count) {
    std::filesystem::create_directories(dir_.file(folder));
    std::vector<std::string> names;
    for (size_t i = first; i < first + count; ++i) {
      std::string plain = folder + "/" + kArchive[i].stem + ".pcap";
      EXPECT_TRUE(frames::write_capture(dir_.file(plain), capture_of(i), kArchive[i].link_type));
      if (*kArchive[i].store != '\0') {
        RunResult stored = run(std::string(kArchive[i].store) + " \"$1\"", {}, {plain});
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

  // Runs script with sh in the workplace, args as its $1, $2, ...
  RunResult run(const std::string& script, std::vector<std::string> env = {},
                const std::vector<std::string>& args = {}) const {
    RunOptions options;
    options.env = {"TZ=UTC", "HOME=" + dir_.file("home"), "PARALLEL=-j2",
                   "PATH=" + bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_seconds = 120;
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" || exit 1\n" + script, dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/bin/sh", argv, options);
  }

  // pavex run on each file of folder/archive in turn, in folder, with the
  // pattern as one word; each line tagged with tag_prefix and the file.
  SerialRuns one_after_another(const std::string& folder, const std::vector<std::string>& names,
                               const std::string& pattern,
                               const std::string& tag_prefix = "") const {
    SerialRuns runs;
    for (const std::string& name : names) {
      const std::string file = "archive/" + name;
      RunResult r =
          run("cd \"$1\" && exec pavex -q -I \"$2\" -- \"$3\"", {}, {folder, file, pattern});
      EXPECT_NE(r.out.find("input: " + file + "\n"), std::string::npos) << r.err;
      runs.failed += r.status != 0;
      runs.out += tagged(r.out, tag_prefix + file + "\t");
      runs.err += tagged(r.err, tag_prefix + file + "\t");
      for (const std::string& line : lines_of(r.out)) {
        runs.reports += starts_with(line, "T ") || starts_with(line, "U ");
      }
    }
    return runs;
  }

 private:
  TempDir dir_;
  std::string bin_;
};

TEST(ArchiveRecipes, DocumentsShowTheSameCommands) {
  Recipes r = recipes();
  EXPECT_NE(r.in_order.find("archive/*.pcap.zst"), std::string::npos);
  EXPECT_NE(r.on_hosts.find("--sshloginfile"), std::string::npos);
  std::string failed_runs = kFailedRuns;
  replace_all(failed_runs, "\\", "\\e");
  replace_all(failed_runs, "'", "\\(aq");
  replace_all(failed_runs, "-", "\\-");
  EXPECT_NE(read_file(kSource + "/pavex.8").find(".B \"" + failed_runs + "\"\n"),
            std::string::npos);
  // The README sends its readers there.
  EXPECT_NE(read_file(kSource + "/README.md").find("SEARCHING A CAPTURE ARCHIVE"),
            std::string::npos);
}

TEST(ArchiveRecipes, ReportsOfEveryFileInFileOrder) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, std::size(kArchive));
  SerialRuns expected = place.one_after_another(".", names, "GET|POST");
  EXPECT_EQ(expected.reports, 2 * static_cast<int>(names.size()));

  // The first file is a pipe whose bytes come a second after its run opens
  // it, so that this run ends after the others and only keeping the file
  // order prints it first.
  const std::string first = "archive/" + names[0];
  std::filesystem::create_directories(place.dir().file("late"));
  std::filesystem::rename(place.dir().file(first), place.dir().file("late/first"));
  ASSERT_EQ(mkfifo(place.dir().file(first).c_str(), 0644), 0);
  RunResult r =
      place.run("{ sleep 1; cat late/first; } > \"$1\" & " + for_this_archive(recipes().in_order),
                {}, {first});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected.out);
}

// Each pattern is set as the manual page says, between single quotes, and must
// find what pavex finds given the pattern as a word of its own.
TEST(ArchiveRecipes, HostilePatternsReachPavexUnchanged) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, std::size(kArchive));
  const std::string recipe = for_this_archive(recipes().in_order);
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.pattern);
    SerialRuns expected = place.one_after_another(".", names, h.pattern);
    EXPECT_EQ(expected.reports, static_cast<int>(names.size()));
    RunResult r = place.run(searching_for(recipe, h.pattern));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.out);
  }
}

// A capture cut short in its last record: its run fails, its message stands
// behind its name, the exit status counts it, and the job log names it.
TEST(ArchiveRecipes, FailedRunsAreNamedAndCounted) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, 2);
  const std::string damaged = place.dir().file("archive/" + names[0]);
  std::filesystem::resize_file(damaged, std::filesystem::file_size(damaged) - 3);
  SerialRuns expected = place.one_after_another(".", names, "GET|POST");
  ASSERT_EQ(expected.failed, 1);
  ASSERT_NE(expected.err, "");

  std::string recipe = for_this_archive(recipes().in_order);
  replace_all(recipe, "parallel -k", "parallel --joblog search.log -k");
  RunResult r = place.run(recipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(r.out, expected.out);

  RunResult failed = place.run(kFailedRuns);
  EXPECT_EQ(failed.status, 0);
  std::vector<std::string> rows = lines_of(failed.out);
  ASSERT_EQ(rows.size(), 1u) << failed.out;
  EXPECT_NE(rows[0].find("\t255\t0\t"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("archive/" + names[0]), std::string::npos) << rows[0];
}

// --count under parallel: a file without a match prints 0 and ends its run
// with status 1, which the recipe does not count as a failed run; a damaged
// capture still is one, with its own status in the job log.
TEST(ArchiveRecipes, CountOfEveryFileWithFilesWithoutMatches) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, std::size(kArchive));
  // Only the second file's GET and POST name it.
  const std::string recipe = searching_for(for_this_archive(recipes().counted), "/file-2");
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    expected += "archive/" + names[i] + "\t" + (i == 1 ? "2" : "0") + "\n";
  }
  RunResult r = place.run(recipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  // Without its handling of status 1, each file without a match would be a
  // failed run.
  std::string bare = recipe;
  replace_all(bare, "; s=$?; [ $s -eq 1 ] || exit $s", "");
  ASSERT_NE(bare, recipe);
  RunResult bare_run = place.run(bare);
  EXPECT_EQ(bare_run.status, static_cast<int>(names.size()) - 1);
  EXPECT_EQ(bare_run.out, expected);

  const std::string damaged = "archive/" + names[0];
  std::filesystem::resize_file(place.dir().file(damaged),
                               std::filesystem::file_size(place.dir().file(damaged)) - 3);
  std::string logged = recipe;
  replace_all(logged, "parallel -k", "parallel --joblog search.log -k");
  RunResult with_damage = place.run(logged);
  EXPECT_EQ(with_damage.status, 1);
  EXPECT_EQ(with_damage.out, expected.substr(expected.find('\n') + 1));
  EXPECT_TRUE(starts_with(with_damage.err, damaged + "\t")) << with_damage.err;
  RunResult failed = place.run(kFailedRuns);
  std::vector<std::string> rows = lines_of(failed.out);
  ASSERT_EQ(rows.size(), 1u) << failed.out;
  EXPECT_NE(rows[0].find("\t255\t0\t"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find(damaged), std::string::npos) << rows[0];
}

TEST(ArchiveRecipes, HitsOfEachFileNamedAfterItAndMergedPerLinkType) {
  Workplace place;
  std::vector<std::string> names = place.write_archive("archive", 0, std::size(kArchive));

  RunResult searched = place.run(for_this_archive(recipes().merged));
  EXPECT_EQ(searched.status, 0) << searched.err;
  EXPECT_EQ(searched.err, "");
  const struct {
    const char* merged;
    int link_type;
  } kinds[] = {{"all-ether.pcap", DLT_EN10MB}, {"all-rawip.pcap", DLT_RAW}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.merged);
    std::vector<frames::Record> expected;
    for (size_t i = 0; i < names.size(); ++i) {
      if (kArchive[i].link_type != kind.link_type) continue;
      // {/.}: the name without its folder and its last extension.
      std::string hits_file = std::filesystem::path(names[i]).stem().string() + ".hits.pcap";
      EXPECT_NE(searched.out.find("\toutput: " + hits_file + "\n"), std::string::npos) << hits_file;
      std::vector<frames::Record> wanted = hits_of(capture_of(i));
      expected.insert(expected.end(), wanted.begin(), wanted.end());
    }
    std::vector<frames::Record> all;
    int link_type = 0;
    ASSERT_TRUE(frames::read_capture(place.dir().file(kind.merged), &all, &link_type));
    EXPECT_EQ(link_type, kind.link_type);
    ASSERT_EQ(all.size(), expected.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].bytes, expected[i].bytes) << i;
      EXPECT_EQ(all[i].seconds, expected[i].seconds) << i;
      EXPECT_EQ(all[i].micros, expected[i].micros) << i;
    }
  }
}

// The hosts are folders (hosts/alpha, hosts/beta), each the home of its
// login with its own part of the archive; in place of ssh, a script that
// runs the command in the host's folder with the login's shell, so the
// command reaches it quoted as over a network. Like the ssh server, it sets
// SHELL to that shell and HOME to the login's home, whatever the caller's
// environment holds: GNU parallel's remote side starts each job with $SHELL.
// And like it, it passes no variable of the caller's on: the pattern must
// travel in the command. The login is an ordinary user's (uid 1000, when the
// test runs as root), which needs -R: without it every run fails, named by
// host and file, and counted per host.
// Besides the documented pattern, all hostile ones at once, as alternatives
// of one pattern (the first one, -v, now leading it): any of them changed on
// the way finds nothing.
TEST(ArchiveRecipes, EachHostSearchesItsOwnFiles) {
  Workplace place;
  std::vector<std::string> alpha = place.write_archive("hosts/alpha/archive", 0, 1);
  std::vector<std::string> beta = place.write_archive("hosts/beta/archive", 1, 2);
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
             "unset PATTERN\n"
             "SHELL=/bin/sh\n"
             "HOME=$PWD\n"
             "export SHELL HOME\n"
             "command=$*\n"
             "set --\n"
             "[ \"$(id -u)\" = 0 ] && set -- setpriv --reuid=1000 --regid=1000 --clear-groups\n"
             "exec \"$@\" \"$SHELL\" -c \"$command\"\n");
  ASSERT_EQ(chmod(ssh.c_str(), 0755), 0);
  for (const char* host : {"alpha", "beta"}) {
    const std::string home = place.dir().file(std::string("hosts/") + host);
    std::filesystem::create_directories(home + "/.parallel");
    write_file(home + "/.parallel/will-cite", "");
    for (const std::string& writable : {home, home + "/.parallel"}) {
      ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
    }
  }

  const std::string recipe = for_this_archive(recipes().on_hosts);
  std::string all_hostile;
  for (const Hostile& h : kHostile)
    all_hostile += (all_hostile.empty() ? "" : "|") + std::string(h.pattern);
  for (const std::string& pattern : {std::string("GET|POST"), all_hostile}) {
    SCOPED_TRACE(pattern);
    SerialRuns on_alpha = place.one_after_another("hosts/alpha", alpha, pattern, "alpha\t");
    SerialRuns on_beta = place.one_after_another("hosts/beta", beta, pattern, "beta\t");
    EXPECT_EQ(on_alpha.reports, pattern == all_hostile ? 12 : 2);
    EXPECT_EQ(on_beta.reports, 2 * on_alpha.reports);
    RunResult r = place.run(searching_for(recipe, pattern), {"PARALLEL_SSH=" + ssh});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, on_alpha.out + on_beta.out);
  }

  std::string without_r = recipe;
  replace_all(without_r, "pavex -q -R -I", "pavex -q -I");
  ASSERT_NE(without_r, recipe);
  RunResult r = place.run(without_r, {"PARALLEL_SSH=" + ssh});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::string refused;
  for (const auto& [host, names] : {std::pair{"alpha", alpha}, std::pair{"beta", beta}}) {
    for (const std::string& name : names) {
      refused += std::string(host) + "\tarchive/" + name +
                 "\tattempt to drop privileges failed: Operation not permitted\n";
    }
  }
  EXPECT_EQ(r.err, refused);
}

}  // namespace
