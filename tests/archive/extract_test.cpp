/*
 * Builds archives in a scratch directory, runs ExtractArchive on them and checks the tree or the
 * error text that results. The sample tree serves the test of the supported formats; the others
 * write small archives, each aimed at one rule: entries stay inside the output directory, files
 * already there are kept, the content must fit the extension, and a damaged archive leaves no
 * partial file. Each archive gets its own scratch directory or its own entry names, so that one
 * case cannot hide the result of another.
 */
#include "archive/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/task_test_util.h"
#include "testing/file_text.h"
#include "testing/scratch_dir.h"

namespace orvalo {
namespace {

using ::testing::HasSubstr;
using namespace testing_task;

const std::vector<Entry>& SampleEntries() {
  // The hard link has to stay last: the format test drops it with pop_back() for zip. It also has
  // to follow top.txt, the file it links to. The directories 结果 and up have no entry of their own,
  // so the extraction must make the missing parents. The "end" after 200000 bytes shows that the
  // large file arrived up to its last byte.
  static const std::vector<Entry> entries = {
      Dir("model"),
      File("model/weights.bin", std::string(200000, 'w') + "end"),
      File("结果/日志.txt", "训练完成\n"),
      File("top.txt", "top"),
      Symlink("model/latest", "weights.bin"),
      Symlink("up/back", "../top.txt"),
      Hardlink("copy.txt", "top.txt"),
  };
  return entries;
}

void ExpectSampleTree(const fs::path& out, bool hardlinks) {
  EXPECT_EQ(testing::ReadFileText(out / "model/weights.bin"), std::string(200000, 'w') + "end");
  EXPECT_EQ(testing::ReadFileText(out / "结果/日志.txt"), "训练完成\n");
  EXPECT_EQ(testing::ReadFileText(out / "top.txt"), "top");
  if (hardlinks) {
    EXPECT_EQ(testing::ReadFileText(out / "copy.txt"), "top");
    // A count of 2 proves that copy.txt and top.txt are one file; a plain copy would have the same
    // text but leave the count at 1.
    EXPECT_EQ(fs::hard_link_count(out / "top.txt"), 2u);
  }
  EXPECT_TRUE(fs::is_symlink(out / "model/latest"));
  // The link's target must be kept as written, relative to the link, and not turned into a full
  // path.
  EXPECT_EQ(fs::read_symlink(out / "model/latest"), "weights.bin");
  // Reading follows the link: from out/up, ../top.txt is out/top.txt.
  EXPECT_EQ(testing::ReadFileText(out / "up/back"), "top");
}

struct FormatCase {
  std::string name;
  Format format;
  Filter filter;
  // Compression put over the finished archive by the test itself, for the two cases that
  // WriteArchive is given no filter for.
  enum { kPlain, kBrotli, kSnappy } post = kPlain;
};

TEST(ExtractArchive, EveryFormatByExtension) {
  // The extension is part of each case, as it must fit the content. r.TGZ covers both the short
  // form and upper case.
  const std::vector<FormatCase> cases = {
      {"r.zip", Format::kZip, Filter::kNone},
      {"r.tar", Format::kTar, Filter::kNone},
      {"r.tar.gz", Format::kTar, Filter::kGzip},
      {"r.TGZ", Format::kTar, Filter::kGzip},
      {"r.tar.bz2", Format::kTar, Filter::kBzip2},
      {"r.tar.xz", Format::kTar, Filter::kXz},
      {"r.tar.lz4", Format::kTar, Filter::kLz4},
      {"r.tar.zst", Format::kTar, Filter::kZstd},
      {"r.tar.br", Format::kTar, Filter::kNone, FormatCase::kBrotli},
      {"r.tar.sz", Format::kTar, Filter::kNone, FormatCase::kSnappy},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvalo::testing::ScratchDir dir;
    const fs::path root = dir.path();
    fs::path archive = root / c.name;
    std::vector<Entry> entries = SampleEntries();
    if (c.format == Format::kZip) entries.pop_back();  // zip has no hard links
    WriteArchive(archive, c.format, c.filter, entries);
    // The file holds a plain tar up to here; it is read back and replaced, under the same name, by
    // its compressed form.
    if (c.post == FormatCase::kBrotli)
      WriteFile(archive, BrotliCompress(testing::ReadFileText(archive)));
    if (c.post == FormatCase::kSnappy)
      WriteFile(archive, SnappyFrame(testing::ReadFileText(archive)));

    // Not created here: the extraction has to make its output directory.
    fs::path out = root / "out";
    Status st = ExtractArchive(archive.string(), out.string());
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ExpectSampleTree(out, c.format != Format::kZip);
    EXPECT_TRUE(fs::exists(archive)) << "the caller deletes the archive, not the extraction";
  }
}

TEST(ExtractArchive, StoredRar) {
  orvalo::testing::ScratchDir dir;
  const fs::path root = dir.path();
  fs::path archive = root / "result.rar";
  WriteFile(archive, Rar4Stored({File("a.txt", "alpha"), File("sub/b.txt", "beta")}));
  Status st = ExtractArchive(archive.string(), (root / "out").string());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(testing::ReadFileText(root / "out/a.txt"), "alpha");
  EXPECT_EQ(testing::ReadFileText(root / "out/sub/b.txt"), "beta");

  // Solid RAR4 archives cannot be unpacked by this libarchive; the error says why.
  WriteFile(root / "solid.rar", Rar4Stored({File("c.txt", "c"), File("d.txt", "d")}, true));
  st = ExtractArchive((root / "solid.rar").string(), (root / "out2").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("RAR solid archive support unavailable"));
}

// Each hostile archive must fail, and nothing may appear outside the output directory.
TEST(ExtractArchive, RefusesEntriesThatEscape) {
  struct Case {
    std::string name;
    // A function and not a list, because the absolute cases need the path of a directory that is
    // made anew for each case.
    std::function<std::vector<Entry>(const fs::path& outside)> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dot-dot", [](const fs::path&) { return std::vector{File("../evil.txt", "x")}; },
       "leads outside the output directory"},
      {"nested dot-dot", [](const fs::path&) { return std::vector{File("a/../../evil.txt", "x")}; },
       "leads outside the output directory"},
      {"absolute",
       [](const fs::path& outside) {
         return std::vector{File((outside / "abs.txt").string(), "x")};
       },
       "absolute path"},
      {"symlink out",
       [](const fs::path&) {
         // The link itself must be refused: the expected error names the link, not the file that
         // would be written through it.
         return std::vector{Symlink("esc", "../outside"), File("esc/evil.txt", "x")};
       },
       "symbolic link to ../outside leads outside"},
      {"absolute symlink",
       [](const fs::path& outside) {
         return std::vector{Symlink("esc", outside.string()), File("esc/evil.txt", "x")};
       },
       "leads outside"},
      {"symlink climbing back through another link",
       [](const fs::path&) {
         // The first link is harmless: from a/b, ../.. is the output directory itself. The second
         // looks harmless as text, since a/b/up/../outside shortens to a/b/outside. Followed on
         // disk, a/b/up is the output directory, its .. is the scratch root, and z ends at
         // root/outside. Only a check that resolves earlier links catches this.
         return std::vector{Symlink("a/b/up", "../.."), Symlink("z", "a/b/up/../outside"),
                            File("z/evil.txt", "x")};
       },
       "symbolic link to a/b/up/../outside leads outside"},
      {"write through an inner symlink",
       [](const fs::path&) {
         // The link stays inside the output directory, yet writing through it is refused: the rule
         // does not depend on where the link leads.
         return std::vector{Dir("d"), Symlink("l", "d"), File("l/x.txt", "x")};
       },
       "written through the symbolic link"},
      {"hard link dot-dot",
       [](const fs::path&) { return std::vector{Hardlink("h", "../outside/secret.txt")}; },
       "hard link to ../outside/secret.txt leads outside"},
      {"absolute hard link",
       [](const fs::path& outside) {
         return std::vector{Hardlink("h", (outside / "secret.txt").string())};
       },
       "leads outside"},
      {"hard link to a symlink",
       [](const fs::path&) {
         // Both s and its target exist by the time h is read, so the refusal is due to s being a
         // link and not to a missing file.
         return std::vector{Symlink("s", "top.txt"), File("top.txt", "t"), Hardlink("h", "s")};
       },
       "hard link to the symbolic link s refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvalo::testing::ScratchDir dir;
    const fs::path root = dir.path();
    // A sibling of out, so ../outside in an entry reaches it.
    fs::path outside = root / "outside";
    fs::create_directories(outside);
    WriteFile(outside / "secret.txt", "secret");
    fs::path archive = root / "hostile.tar";
    WriteArchive(archive, Format::kTar, Filter::kNone, c.entries(outside));

    Status st = ExtractArchive(archive.string(), (root / "out").string());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), HasSubstr(c.error));
    // The listing must be exactly the one file put there, which catches any new name; the next
    // check catches a changed content.
    EXPECT_EQ(ListTree(outside), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(testing::ReadFileText(outside / "secret.txt"), "secret");
    // Where both dot-dot cases would land: out/../evil.txt and out/a/../../evil.txt are each
    // root/evil.txt.
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_FALSE(fs::exists(root / "out/h"));
  }
}

TEST(ExtractArchive, DoesNotWriteThroughALinkAlreadyInTheOutputDirectory) {
  orvalo::testing::ScratchDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "outside");
  fs::create_directories(root / "out");
  // This link is on the disk before the extraction starts and is in no entry of the archive, so
  // keeping a list of the links unpacked so far would not be enough to find it.
  fs::create_directory_symlink(root / "outside", root / "out/evil");
  fs::path archive = root / "r.tar.gz";
  WriteArchive(archive, Format::kTar, Filter::kGzip, {File("evil/x.txt", "x")});
  Status st = ExtractArchive(archive.string(), (root / "out").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("written through the symbolic link"));
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

TEST(ExtractArchive, ExistingFileIsNeverOverwritten) {
  orvalo::testing::ScratchDir dir;
  const fs::path root = dir.path();
  WriteFile(root / "out/a.txt", "mine");
  fs::path archive = root / "r.zip";
  // The directory comes first, so the extraction must accept the existing sub before it reaches
  // the file it has to refuse.
  WriteArchive(archive, Format::kZip, Filter::kNone, {Dir("sub"), File("a.txt", "theirs")});
  fs::create_directories(root / "out/sub");  // a directory over a directory is fine
  Status st = ExtractArchive(archive.string(), (root / "out").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("file already exists"));
  EXPECT_EQ(testing::ReadFileText(root / "out/a.txt"), "mine");
}

TEST(ExtractArchive, UnknownExtensionOrMismatchedContentFails) {
  orvalo::testing::ScratchDir dir;
  const fs::path root = dir.path();
  WriteFile(root / "result.bin", "whatever");
  Status st = ExtractArchive((root / "result.bin").string(), (root / "out").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), HasSubstr("unsupported archive format by file name: result.bin"));

  // A gzip-compressed tar named as a zip, and a plain tar named as brotli and snappy.
  WriteArchive(root / "tar-as.zip", Format::kTar, Filter::kGzip, {File("a", "a")});
  WriteArchive(root / "tar-as.tar.br", Format::kTar, Filter::kNone, {File("a", "a")});
  WriteArchive(root / "tar-as.tar.sz", Format::kTar, Filter::kNone, {File("a", "a")});
  WriteArchive(root / "tar-as.tar.xz", Format::kTar, Filter::kGzip, {File("a", "a")});
  for (const char* name : {"tar-as.zip", "tar-as.tar.br", "tar-as.tar.sz", "tar-as.tar.xz"}) {
    SCOPED_TRACE(name);
    Status bad = ExtractArchive((root / name).string(), (root / "out").string());
    EXPECT_FALSE(bad.has_value());
  }
  // All four archives hold the single entry "a" and share one output directory, so one check
  // covers them.
  EXPECT_FALSE(fs::exists(root / "out/a"));
}

TEST(ExtractArchive, CorruptArchiveFailsWithoutLeavingAHalfWrittenFile) {
  std::string big;
  // Varied digits keep big.bin large after compression, so that the damage below falls inside it.
  // The product needs 64 bits: 399999 * 7919 is 3167592081, more than a 32-bit int holds.
  for (int64_t i = 0; i < 400000; ++i) big += std::to_string(i * 7919 % 100003);
  for (const char* name : {"r.tar.gz", "r.tar.zst", "r.tar.br", "r.tar.sz", "r.zip"}) {
    SCOPED_TRACE(name);
    orvalo::testing::ScratchDir dir;
    const fs::path root = dir.path();
    fs::path archive = root / name;
    std::string n = name;
    Format format = n.ends_with(".zip") ? Format::kZip : Format::kTar;
    Filter filter = n.ends_with(".gz")    ? Filter::kGzip
                    : n.ends_with(".zst") ? Filter::kZstd
                                          : Filter::kNone;
    WriteArchive(archive, format, filter, {File("small.txt", "ok"), File("big.bin", big)});
    std::string bytes = testing::ReadFileText(archive);
    // Brotli and snappy are applied before the damage, so that it hits the compressed stream and
    // not the tar inside.
    if (n.ends_with(".br")) bytes = BrotliCompress(bytes);
    if (n.ends_with(".sz")) bytes = SnappyFrame(bytes);
    if (format == Format::kZip) {
      // One changed byte keeps the length, so the zip's directory at the end of the file can still
      // be read and the fault shows only while unpacking.
      bytes[bytes.size() / 2] ^= 0x55;  // damage the compressed data of big.bin
    } else {
      bytes.resize(bytes.size() * 2 / 3);  // cut inside big.bin
    }
    WriteFile(archive, bytes);

    Status st = ExtractArchive(archive.string(), (root / "out").string());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), HasSubstr("unpack " + n + ": "));
    EXPECT_FALSE(fs::exists(root / "out/big.bin")) << "half-written file left behind";
  }
}

}  // namespace
}  // namespace orvalo
