// The user-facing files: the manual page renders without warnings and
// documents every option, the example runs shown in the manual page and the
// README are what the program really prints, an installation puts the files
// in place, and the bash completion offers what the options take.
#include "docs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "run/messages.h"

using namespace testing_support;

namespace {

const std::string kSource = PAVEX_SOURCE_DIR;
const std::string kManPage = kSource + "/pavex.8";
const std::string kCompletion = kSource + "/completion/pavex.bash";

// The option letters that the usage text names: every letter after "<-".
std::vector<char> usage_letters() {
  std::vector<char> letters;
  std::string usage = msg::kUsage;
  for (size_t at = usage.find("<-"); at != std::string::npos; at = usage.find("<-", at + 1)) {
    for (size_t i = at + 2; i < usage.size() && isalpha(static_cast<unsigned char>(usage[i]));
         ++i) {
      letters.push_back(usage[i]);
    }
  }
  return letters;
}

TEST(ManPage, RendersWithoutWarnings) {
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } renderers[] = {
      {"groff", "/usr/bin/groff", {"groff", "-man", "-ww", "-z", kManPage}},
      {"man", "/usr/bin/man", {"man", "-l", kManPage}},
  };
  for (const auto& r : renderers) {
    SCOPED_TRACE(r.name);
    RunOptions options;
    options.env = {"MANWIDTH=80", "MANROFFOPT=-ww", "MAN_KEEP_FORMATTING="};
    RunResult result = run_program(r.program, r.args, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    if (r.program == "/usr/bin/man") {
      for (const char* section :
           {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "MATCH EXPRESSIONS",
            "HEXADECIMAL BYTE STRINGS", "FILTER", "OUTPUT", "EXIT STATUS", "SIGNALS", "PRIVILEGES",
            "LINK TYPES", "FILES", "BUGS", "EXAMPLES"}) {
        EXPECT_NE(result.out.find(std::string("\n") + section + "\n"), std::string::npos)
            << section;
      }
      // Rendered for 80 columns, nothing runs past the edge.
      for (const std::string& line : lines_of(result.out)) {
        size_t columns = std::count_if(line.begin(), line.end(),
                                       [](char c) { return (c & 0xC0) != 0x80; });  // UTF-8
        EXPECT_LE(columns, 80u) << line;
      }
    }
  }
}

// Every option of the usage text has its own entry in the option list.
TEST(ManPage, DocumentsEveryOption) {
  std::string page = read_file(kManPage);
  std::vector<char> letters = usage_letters();
  ASSERT_EQ(letters.size(), 27u);
  for (char letter : letters) {
    std::string dash = std::string("\\-") + letter;
    bool found = page.find("\n.TP\n.B " + dash + "\n") != std::string::npos ||
                 page.find("\n.TP\n.BI " + dash + " ") != std::string::npos ||
                 page.find("\n.TP\n.BR \"" + dash + " ") != std::string::npos;
    EXPECT_TRUE(found) << "no entry for -" << letter;
  }
  // The usage text is quoted whole, its hyphens escaped for troff.
  std::string usage = msg::kUsage;
  replace_all(usage, "-", "\\-");
  EXPECT_NE(page.find("\n" + usage), std::string::npos);
}

// The long options that --help lists: every "--name" at the start of a line's
// option column.
std::vector<std::string> help_long_options() {
  std::vector<std::string> names;
  for (const std::string& line : lines_of(msg::kHelpOptions)) {
    size_t at = line.find("--");
    if (at == std::string::npos || at > 8) continue;
    size_t end = line.find_first_of(" =", at);  // --name, --name arg or --name=arg
    names.push_back(line.substr(at, end - at));
  }
  return names;
}

// The long options that the command lines of the manual's SYNOPSIS (its
// .SY blocks) name, sorted.
std::vector<std::string> synopsis_long_options() {
  std::string page = read_file(kManPage);
  size_t start = page.find("\n.SH SYNOPSIS\n.SY ");
  size_t end = page.rfind("\n.YS\n", page.find("\n.SH ", start + 1));
  EXPECT_NE(start, std::string::npos);
  std::string synopsis = page.substr(start, end - start);
  replace_all(synopsis, "\\-", "-");
  std::vector<std::string> names;
  for (size_t at = synopsis.find("--"); at != std::string::npos; at = synopsis.find("--", at + 2)) {
    size_t stop = synopsis.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
    names.push_back(synopsis.substr(at, stop - at));
    at = stop - 2;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The SYNOPSIS, --help and the completion (below) name the same long options.
TEST(ManPage, SynopsisNamesTheLongOptionsOfHelp) {
  std::vector<std::string> help = help_long_options();
  std::sort(help.begin(), help.end());
  EXPECT_EQ(synopsis_long_options(), help);
}

// --help gives every option a line of its own, fit for an 80-column terminal,
// and every long option it names has its entry in the manual page and its row
// in the README's table.
TEST(ManPage, DocumentsEveryLongOption) {
  std::string help = msg::kHelpOptions;
  for (char letter : usage_letters()) {
    std::string entry = std::string("\n  -") + letter;
    EXPECT_TRUE(help.find(entry + " ") != std::string::npos ||
                help.find(entry + ", --") != std::string::npos)
        << "no --help line for -" << letter;
  }
  for (const std::string& line : lines_of(help)) EXPECT_LE(line.size(), 79u) << line;

  std::vector<std::string> names = help_long_options();
  ASSERT_GE(names.size(), 4u);
  std::string page = read_file(kManPage);
  std::string readme = read_file(kSource + "/README.md");
  for (const std::string& name : names) {
    std::string escaped = name;
    replace_all(escaped, "-", "\\-");
    bool found = page.find("\n.TP\n.B " + escaped + "\n") != std::string::npos ||
                 page.find("\n.TP\n.BI " + escaped + " ") != std::string::npos ||
                 page.find("\n.TP\n.BI " + escaped + "= ") != std::string::npos ||
                 page.find("\n.TP\n.BR " + escaped + " ") != std::string::npos ||
                 page.find("\n.TQ\n.B " + escaped + "\n") != std::string::npos;
    EXPECT_TRUE(found) << "no manual page entry for " << name;
    EXPECT_NE(readme.find("\n| `" + name), std::string::npos) << "no README row for " << name;
  }
}

// The filter banners that the FILTER section shows in its examples (each
// on one line there, broken over lines of the page) are the wrappers the
// program prints, and the section names the warning for a filter that
// passes nothing.
TEST(ManPage, FilterSectionShowsTheWrappers) {
  std::vector<std::string> banners;
  for (const auto& block : man_page_blocks(read_file(kManPage), "FILTER")) {
    std::string joined;
    for (std::string line : block) {
      line.erase(0, line.find_first_not_of(' '));
      joined += (joined.empty() ? "" : " ") + line;
    }
    if (starts_with(joined, "filter: ")) banners.push_back(joined + "\n");
  }
  char one[64];
  snprintf(one, sizeof one, msg::kFilterWrapper, "tcp port 80 ");
  std::string nested = std::string(one) + msg::kFilterVlanOpen + one + msg::kFilterVlanOpen + one +
                       msg::kFilterVlanClose + msg::kFilterVlanClose;
  char tag_words[512];
  snprintf(tag_words, sizeof tag_words, msg::kFilterTagWordsWrapper, "vlan 100 ");
  for (const std::string& banner :
       {"filter: " + nested + "\n", std::string("filter: ") + tag_words + "\n"}) {
    EXPECT_NE(std::find(banners.begin(), banners.end(), banner), banners.end()) << banner;
  }
  std::string warning = msg::kFilterRejectsAll;
  warning.pop_back();
  EXPECT_NE(read_file(kManPage).find("\"" + warning + "\""), std::string::npos);
}

// An example run: the command after "$ " and the output that follows it.
struct Transcript {
  std::string command;
  std::string output;
};

// Splits blocks of lines into commands and their output; lines before the
// first "$ " of a block (commands shown without a run) are left out.
std::vector<Transcript> transcripts(const std::vector<std::vector<std::string>>& blocks) {
  std::vector<Transcript> out;
  for (const auto& block : blocks) {
    bool in_run = false;
    for (const std::string& line : block) {
      if (starts_with(line, "$ ")) {
        out.push_back({line.substr(2), ""});
        in_run = true;
      } else if (in_run) {
        out.back().output += line + "\n";
      }
    }
  }
  return out;
}

// The .EX blocks of the manual page.
std::vector<std::vector<std::string>> man_page_examples() {
  return man_page_blocks(read_file(kManPage));
}

// The ```console blocks of the README, wherever they stand (its ```sh
// blocks show commands without their output).
std::vector<std::vector<std::string>> readme_examples() {
  return markdown_blocks(read_file(kSource + "/README.md"), "", "```console");
}

// A fresh directory that holds the sample capture (sample.pcap) and the
// program (./pavex, and pavex on the PATH), where the documents' commands run
// with sh. Paths under /tmp point into that directory. The time zone is one
// no example may silently depend on: an example that shows local time sets
// TZ itself.
class SampleFolder {
 public:
  SampleFolder() {
    RunResult made = run_program(PAVEX_SAMPLE_BINARY, {"pavex_sample", dir_.file("sample.pcap")});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(symlink(pavex_binary(), dir_.file("pavex").c_str()), 0);
    options_.env = {"TZ=XYZ-9:30", "PATH=" + dir_.path() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    options_.timeout_seconds = 60;
  }

  // text with its paths under /tmp turned into paths in the folder.
  std::string here(std::string text) const {
    replace_all(text, "/tmp/", dir_.path() + "/");
    return text;
  }

  RunResult run(const std::string& command) const {
    return run_program("/bin/sh", {"sh", "-c", "cd \"$0\" && " + here(command), dir_.path()},
                       options_);
  }

 private:
  TempDir dir_;
  RunOptions options_;
};

// Runs each command in a sample folder and compares its output byte for
// byte, the blanks that end the rows of the normal layout included. The
// examples are run twice there, as a reader may run them again.
void expect_transcripts_hold(const std::vector<Transcript>& runs) {
  SampleFolder folder;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const Transcript& run : runs) {
      SCOPED_TRACE(run.command);
      RunResult r = folder.run(run.command);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, folder.here(run.output));
    }
  }
}

TEST(ManPage, ExamplesShowRealRuns) {
  std::vector<Transcript> runs = transcripts(man_page_examples());
  ASSERT_GE(runs.size(), 10u);
  expect_transcripts_hold(runs);
}

// Whether the lines of part stand in whole, in their order, among the lines
// of whole: next to each other when consecutive is set.
bool lines_found(const std::vector<std::string>& part, const std::vector<std::string>& whole,
                 bool consecutive) {
  if (consecutive) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
  }
  auto at = whole.begin();
  for (const std::string& line : part) {
    at = std::find(at, whole.end(), line);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

// Every example block of the manual page shows what pavex really prints. A
// transcript (each command after "$ ") is run whole by the test above. Any
// other block says, in troff comments right above its .EX, the runs it was
// copied from, which run here in a sample folder:
//   Output of: COMMAND     the block is lines of the output, one after the other
//   Lines of: COMMAND      (one or more) each line of the block is a line of
//                          the outputs of the commands, in the block's order
//   One line of: COMMAND   the block is one line of the output, wrapped for
//                          the page: a line that starts with two blanks goes on
//                          from the line above, after one blank
//   Not run here: REASON   the block shows commands, no output
// so that no output block goes unchecked.
TEST(ManPage, EveryExampleOutputIsARealRun) {
  SampleFolder folder;
  int checked = 0;
  for (const ManPageBlock& block : man_page_blocks_with_notes(read_file(kManPage))) {
    std::string first = block.lines.empty() ? "" : block.lines.front();
    SCOPED_TRACE(block.section + ": " + first);
    if (std::any_of(block.lines.begin(), block.lines.end(),
                    [](const std::string& line) { return starts_with(line, "$ "); })) {
      continue;  // a transcript
    }
    std::string kind;
    std::vector<std::string> output;
    for (const std::string& note : block.notes) {
      size_t colon = note.find(": ");
      if (colon == std::string::npos) continue;
      std::string this_kind = note.substr(0, colon);
      if (this_kind != "Output of" && this_kind != "Lines of" && this_kind != "One line of" &&
          this_kind != "Not run here") {
        continue;
      }
      EXPECT_TRUE(kind.empty() || kind == this_kind) << note;
      kind = this_kind;
      if (kind == "Not run here") continue;
      std::string command = note.substr(colon + 2);
      RunResult r = folder.run(command);
      EXPECT_EQ(r.err, "") << command;
      EXPECT_EQ(r.status, 0) << command;
      for (const std::string& line : lines_of(r.out)) output.push_back(line);
    }
    ASSERT_FALSE(kind.empty()) << "an example block that says where its output comes from";
    if (kind == "Not run here") continue;
    std::vector<std::string> shown = block.lines;
    if (kind == "One line of") {
      std::string joined;
      for (const std::string& line : block.lines) {
        joined += joined.empty() ? line : starts_with(line, "  ") ? line.substr(1) : "\n" + line;
      }
      shown = lines_of(joined);
      EXPECT_EQ(shown.size(), 1u) << joined;
    }
    EXPECT_TRUE(lines_found(shown, output, kind != "Lines of"))
        << "shown:\n"
        << testing::PrintToString(shown) << "\nprinted:\n"
        << testing::PrintToString(output);
    ++checked;
  }
  EXPECT_GE(checked, 7);
}

TEST(Readme, ExamplesShowRealRuns) {
  std::vector<Transcript> runs = transcripts(readme_examples());
  ASSERT_GE(runs.size(), 10u);
  expect_transcripts_hold(runs);
}

// The README is a first page: short, with the two set-up commands (run on a
// fresh Debian 12 as root) and pointers to where the rest is.
TEST(Readme, IsAFirstPage) {
  std::string readme = read_file(kSource + "/README.md");
  EXPECT_LT(lines_of(readme).size(), 250u);
  for (const char* text :
       {"```sh\nbash scripts/try.sh\n```", "```sh\nbash scripts/test.sh\n```",
        "fresh Debian 12, as root", "DEVELOPING.md", "SEARCHING A CAPTURE ARCHIVE", "BUGS",
        "## Coming from tcpdump or grep", "tcpdump -U -w -"}) {
    EXPECT_NE(readme.find(text), std::string::npos) << text;
  }
  EXPECT_NE(read_file(kSource + "/.ci/run").find("scripts/test.sh"), std::string::npos);
}

TEST(Install, PutsProgramManPageAndCompletionInPlace) {
  TempDir prefix;
  RunResult r = run_program(PAVEX_CMAKE_COMMAND,
                            {"cmake", "--install", PAVEX_BUILD_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string program = prefix.file("bin/pavex");
  struct stat info = {};
  ASSERT_EQ(stat(program.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  RunResult version = run_program(program, {"pavex", "-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pavex: V1.42, $Revision: 1.46 $\n");

  EXPECT_EQ(read_file(prefix.file("share/man/man8/pavex.8")), read_file(kManPage));
  EXPECT_EQ(read_file(prefix.file("share/bash-completion/completions/pavex")),
            read_file(kCompletion));
}

std::vector<std::string> starting_with(const std::vector<std::string>& words,
                                       const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    if (starts_with(w, prefix)) out.push_back(w);
  }
  return out;
}

// What the completion function offers for the words typed so far (the last
// one being completed), sorted.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> args = {
      "bash",
      "--norc",
      "--noprofile",
      "-c",
      "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _pavex && "
      "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
      kCompletion};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = run_program("/bin/bash", args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> offered = lines_of(r.out);
  std::sort(offered.begin(), offered.end());
  return offered;
}

TEST(Completion, OffersWhatEachOptionTakes) {
  TempDir dir;
  write_file(dir.file("capture.pcap"), "");
  write_file(dir.file("filter.txt"), "");

  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    devices.push_back(entry.path().filename().string());
  }
  ASSERT_NE(std::find(devices.begin(), devices.end(), "lo"), devices.end());
  devices.push_back("any");  // libpcap's device for every device
  std::sort(devices.begin(), devices.end());

  std::vector<std::string> options;
  for (char letter : usage_letters()) options.push_back(std::string("-") + letter);
  std::vector<std::string> long_options = help_long_options();
  options.insert(options.end(), long_options.begin(), long_options.end());
  std::sort(options.begin(), options.end());
  std::sort(long_options.begin(), long_options.end());

  const std::string d = dir.path() + "/";
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  } cases[] = {
      {{"pavex", "-W", ""}, {"byline", "none", "normal"}},
      {{"pavex", "-W", "n"}, {"none", "normal"}},
      {{"pavex", "-qW", "b"}, {"byline"}},
      {{"pavex", "-I", d + "c"}, {d + "capture.pcap"}},
      {{"pavex", "-q", "-O", d}, {d + "capture.pcap", d + "filter.txt"}},
      {{"pavex", "-F", d + "f"}, {d + "filter.txt"}},
      {{"pavex", "-d", ""}, devices},
      {{"pavex", "-d", "l"}, starting_with(devices, "l")},
      {{"pavex", "-n", ""}, {}},
      {{"pavex", "--buffer-size", "-"}, {}},
      {{"pavex", "-d", "a"}, starting_with(devices, "a")},
      {{"pavex", "-"}, options},
      {{"pavex", "--"}, long_options},
      {{"pavex", "--co"}, {"--count"}},
      {{"pavex", "-x"}, {"-x"}},
      {{"pavex", "--vl"}, {"--vlan"}},
      {{"pavex", "-q", "--i"}, {"--ipv6"}},
      {{"pavex", "GET", ""}, {}},
  };
  for (const auto& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += "[" + w + "]";
    SCOPED_TRACE(typed);
    EXPECT_EQ(complete(c.words), c.offered);
  }
}

}  // namespace
