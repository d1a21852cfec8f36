// The Debian package that cpack builds from this build: its control fields,
// its files and their contents, the hardening of its program, lintian's
// verdict, and the program unpacked from it searching the sample capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "docs.h"
#include "process.h"
#include "run/run_settings.h"

using namespace testing_support;

namespace {

const std::string kSource = PAVEX_SOURCE_DIR;

std::string trimmed(std::string text) {
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}

// What program prints, which must succeed.
std::string output_of(const std::vector<std::string>& args) {
  RunResult r = run_program(args.front(), args);
  EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  return r.out;
}

// The package and a temporary folder it is unpacked into. CTest builds it
// once for all these tests, in the folder that PAVEX_TEST_PACKAGE_DIR names;
// without that variable it is built here, once per process, into the
// temporary folder (not the build folder).
struct Package {
  TempDir dir;
  std::string deb;
  std::string root;
};

const Package& package() {
  static std::unique_ptr<Package> built = [] {
    auto p = std::make_unique<Package>();
    std::string out = p->dir.file("out");
    if (const char* ready = getenv("PAVEX_TEST_PACKAGE_DIR")) {
      out = ready;
    } else {
      RunOptions options;
      options.timeout_seconds = 240;
      RunResult made = run_program(
          PAVEX_CPACK_COMMAND,
          {"cpack", "-G", "DEB", "--config", PAVEX_BUILD_DIR "/CPackConfig.cmake", "-B", out},
          options);
      EXPECT_EQ(made.status, 0) << made.out << made.err;
    }
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      if (entry.path().extension() == ".deb") {
        EXPECT_EQ(p->deb, "") << "a second package: " << entry.path();
        p->deb = entry.path().string();
      }
    }
    p->root = p->dir.file("root");
    if (!p->deb.empty()) output_of({"/usr/bin/dpkg-deb", "-x", p->deb, p->root});
    return p;
  }();
  return *built;
}

std::string field(const std::string& name) {
  return trimmed(output_of({"/usr/bin/dpkg-deb", "-f", package().deb, name}));
}

const std::string kVersion = std::string(kVersionNumber) + "-1";

TEST(Package, NameAndControlFields) {
  ASSERT_NE(package().deb, "");
  std::string architecture = trimmed(output_of({"/usr/bin/dpkg", "--print-architecture"}));
  EXPECT_EQ(std::filesystem::path(package().deb).filename().string(),
            "pavex_" + kVersion + "_" + architecture + ".deb");
  EXPECT_EQ(field("Architecture"), architecture);
  EXPECT_EQ(field("Package"), "pavex");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(field("Section"), "net");
  EXPECT_EQ(field("Priority"), "optional");
  EXPECT_EQ(field("Maintainer"), "pavex developers <pavex@pavex.invalid>");
  // Found by dpkg-shlibdeps from the program's libraries.
  std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_NE(depends.find("libpcap0.8 (>= "), std::string::npos) << depends;
#if defined(__x86_64__)
  EXPECT_NE(depends.find("libhyperscan5 (>= "), std::string::npos)
      << depends;  // the engine on x86-64
#else
  EXPECT_NE(depends.find("libvectorscan5 (>= "), std::string::npos) << depends;
#endif
  // The tools of the archive recipes.
  EXPECT_EQ(field("Suggests"), "parallel, wireshark-common");
  // A summary line, then a paragraph of continuation lines.
  std::vector<std::string> description = lines_of(field("Description"));
  ASSERT_GE(description.size(), 3u);
  EXPECT_EQ(description[0], "search network traffic for regular expressions or byte strings");
  for (size_t i = 1; i < description.size(); ++i) {
    EXPECT_TRUE(starts_with(description[i], " ") && !starts_with(description[i], "  "))
        << description[i];
    EXPECT_NE(description[i], " .");
    EXPECT_LE(description[i].size(), 80u) << description[i];
  }
}

TEST(Package, HoldsTheProgramAndItsDocuments) {
  ASSERT_NE(package().deb, "");
  // Path -> permissions and owner of every file (not folder) in the package.
  std::map<std::string, std::string> files;
  for (const std::string& line : lines_of(output_of({"/usr/bin/dpkg-deb", "-c", package().deb}))) {
    std::vector<std::string> columns;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) columns.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(columns.size(), 6u) << line;
    EXPECT_TRUE(starts_with(columns[5], "./usr/")) << line;
    EXPECT_EQ(columns[1], "root/root") << line;
    if (columns[0][0] != 'd') files[columns[5]] = columns[0];
  }
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/pavex", "-rwxr-xr-x"},
      {"./usr/share/man/man8/pavex.8.gz", "-rw-r--r--"},
      {"./usr/share/bash-completion/completions/pavex", "-rw-r--r--"},
      {"./usr/share/doc/pavex/copyright", "-rw-r--r--"},
      {"./usr/share/doc/pavex/changelog.Debian.gz", "-rw-r--r--"},
      {"./usr/share/doc/pavex/README.md.gz", "-rw-r--r--"},
  };
  EXPECT_EQ(files, expected);

  const std::string& root = package().root;
  EXPECT_EQ(read_file(root + "/usr/share/bash-completion/completions/pavex"),
            read_file(kSource + "/completion/pavex.bash"));
  EXPECT_EQ(read_file(root + "/usr/share/doc/pavex/copyright"),
            read_file(kSource + "/packaging/debian/copyright"));
  // Compressed with gzip -9n: no file name and no time stamp in the header.
  const struct {
    std::string packed;
    std::string source;
  } compressed[] = {
      {root + "/usr/share/man/man8/pavex.8.gz", kSource + "/pavex.8"},
      {root + "/usr/share/doc/pavex/changelog.Debian.gz", kSource + "/packaging/debian/changelog"},
      {root + "/usr/share/doc/pavex/README.md.gz", kSource + "/README.md"},
  };
  for (const auto& c : compressed) {
    SCOPED_TRACE(c.packed);
    std::string packed = read_file(c.packed);
    ASSERT_GE(packed.size(), 10u);
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(packed[3] & 0x08, 0);                        // no file name
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));  // no time stamp
    EXPECT_EQ(packed[8], '\x02');                          // best compression
    EXPECT_EQ(output_of({"/bin/gzip", "-dc", c.packed}), read_file(c.source));
  }
  // The newest changelog entry is this version.
  EXPECT_EQ(trimmed(output_of({"/usr/bin/dpkg-parsechangelog", "-l",
                               kSource + "/packaging/debian/changelog", "-S", "Version"})),
            kVersion);
}

// The program is built as Debian builds its own: a position-independent
// executable whose relocations are all done at start and then made
// read-only, with stack protection and the checked variants of the C
// library's string and print functions. (-fcf-protection leaves no mark to
// check here: the program's ELF note keeps only what every linked object
// declares, and Debian 12's C start-up files declare nothing.)
TEST(Package, ProgramIsHardened) {
  ASSERT_NE(package().deb, "");
  const std::string program = package().root + "/usr/bin/pavex";
  EXPECT_NE(output_of({"/usr/bin/readelf", "-h", program}).find("DYN (Position-Independent"),
            std::string::npos);
  std::string dynamic = output_of({"/usr/bin/readelf", "-d", program});
  EXPECT_NE(dynamic.find("(FLAGS_1)            Flags: NOW PIE"), std::string::npos) << dynamic;
  EXPECT_NE(output_of({"/usr/bin/readelf", "-lW", program}).find("GNU_RELRO"), std::string::npos);
  std::string symbols = output_of({"/usr/bin/readelf", "--dyn-syms", "-W", program});
  for (const char* symbol : {"__stack_chk_fail", "__snprintf_chk", "__fprintf_chk"}) {
    EXPECT_NE(symbols.find(std::string(" ") + symbol), std::string::npos) << symbol;
  }
}

// lintian at its most particular (-I -E --pedantic) notes nothing but one
// tag: the package is not meant for Debian's archive, so its first changelog
// entry closes no request-for-packaging bug.
TEST(Package, LintianNotesNothing) {
  ASSERT_NE(package().deb, "");
  RunOptions options;
  options.timeout_seconds = 240;
  RunResult r = run_program(
      "/usr/bin/lintian",
      {"lintian", "-I", "-E", "--pedantic", "--fail-on", "error,warning,info,pedantic,experimental",
       "--suppress-tags", "initial-upload-closes-no-bugs", package().deb},
      options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Package, UnpackedProgramSearchesTheSampleCapture) {
  ASSERT_NE(package().deb, "");
  const std::string program = package().root + "/usr/bin/pavex";
  EXPECT_EQ(output_of({program, "-V"}),
            "pavex: V" + std::string(kVersionNumber) + ", " + revision_text + "\n");

  TempDir dir;
  const std::string sample = dir.file("sample.pcap");
  output_of({PAVEX_SAMPLE_BINARY, sample});
  RunResult r = run_program(program, {"pavex", "-I", sample, "-qq", "-i", "password"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "input: " + sample +
                       "\n\nT 192.168.1.5:40312 -> 10.0.0.80:80 [AP]\n"
                       "\nT 192.168.1.7:51000 -> 10.0.0.80:80 [AP]\n");
}

}  // namespace
