// GNU tar with the program as its compressor: tar runs it with no
// arguments to compress and adds -d to decompress, after any options given
// in -I. The real tar is used; without it the tests are skipped.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/program_run.h"
#include "cli/stream_fixture.h"
#include "test_util.h"

namespace dova {
namespace {

using dova_test::read_file;
using dova_test::RunResult;
using dova_test::TempDir;
using dova_test::write_file;

// Every entry under `root`, relative to it, with a file's content or
// "<dir>" for a directory.
std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        entries[rel] = e.is_directory() ? "<dir>" : dova_test::as_text(read_file(e.path()));
    }
    return entries;
}

// A small tree: nested directories, an empty file, a name with spaces,
// text and incompressible bytes.
void make_tree(const std::string& root) {
    std::filesystem::create_directories(root + "/docs/deep/er");
    std::filesystem::create_directories(root + "/empty dir");
    write_file(root + "/readme.txt", dova_test::text_like(30000, 51));
    write_file(root + "/docs/notes with spaces.txt", dova_test::text_like(7000, 52));
    write_file(root + "/docs/deep/er/noise.bin", dova_test::random_bytes(20000, 53));
    write_file(root + "/docs/deep/empty", "");
}

// tar with this build's program first on PATH, in `dir`.
RunResult tar(const std::string& args, const std::string& dir) {
    return dova_test::run_shell(
        "PATH=\"$(dirname \"$DOVA\"):$PATH\"; export PATH; tar " + args + " 2>&1", dir);
}

bool have_tar() { return dova_test::have_program("tar"); }

TEST(cli_tar, archives_round_trip_through_tar) {
    if (!have_tar()) GTEST_SKIP() << "tar is not installed";
    TempDir dir;
    make_tree(dir / "tree");
    const std::map<std::string, std::string> want = tree_of(dir / "tree");
    struct Case {
        const char* program;             // the -I option
        std::vector<std::string> flags;  // the same options, for `c`
    };
    const Case cases[] = {
        {"dova", {}}, {"'dova -window:24'", {"-window:24"}}, {"'dova -nocheck'", {"-nocheck"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::filesystem::remove_all(dir / "x");
        std::filesystem::remove(dir / "a.tar.dova");
        RunResult made = tar(std::string("-I ") + c.program + " -cf a.tar.dova tree", dir.path);
        ASSERT_EQ(made.status, 0) << made.out;
        EXPECT_EQ(made.out, "");
        const std::vector<uint8_t> archive = read_file(dir / "a.tar.dova");
        // tar writes through a pipe, whose bytes are those of the same
        // archive compressed as a file.
        ASSERT_EQ(dova_test::run_dova({"-q", "d", "a.tar.dova", "a.tar"}, dir.path).status, 0);
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"-q", "c", "a.tar", "file.dova"});
        ASSERT_EQ(dova_test::run_dova(args, dir.path).status, 0);
        EXPECT_EQ(dova_test::first_difference(archive, read_file(dir / "file.dova")), "");
        std::filesystem::remove(dir / "a.tar");
        std::filesystem::remove(dir / "file.dova");
        // It is a whole stream, whose own test passes.
        EXPECT_EQ(dova_test::run_dova({"t", "a.tar.dova"}, dir.path).status, 0);

        RunResult listed = tar(std::string("-I ") + c.program + " -tf a.tar.dova", dir.path);
        ASSERT_EQ(listed.status, 0) << listed.out;
        std::set<std::string> names;
        size_t start = 0;
        while (start < listed.out.size()) {
            size_t end = listed.out.find('\n', start);
            std::string name = listed.out.substr(start, end - start);
            if (!name.empty() && name.back() == '/') name.pop_back();
            if (name != "tree") names.insert(name.substr(5));  // less "tree/"
            start = end + 1;
        }
        std::set<std::string> want_names;
        for (const auto& entry : want) want_names.insert(entry.first);
        EXPECT_EQ(names, want_names);

        std::filesystem::create_directory(dir / "x");
        RunResult extracted =
            tar(std::string("-I ") + c.program + " -xf a.tar.dova -C x", dir.path);
        ASSERT_EQ(extracted.status, 0) << extracted.out;
        EXPECT_EQ(tree_of(dir / "x/tree"), want);
    }
}

TEST(cli_tar, extracting_one_member_when_tar_stops_reading_early) {
    if (!have_tar()) GTEST_SKIP() << "tar is not installed";
    TempDir dir;
    write_file(dir / "first.txt", "the member wanted\n");
    // Well over what a pipe holds, after the member: tar closes the pipe
    // while the program is still writing.
    std::vector<uint8_t> block = dova_test::random_bytes(3000, 54);
    std::vector<uint8_t> big;
    for (int i = 0; i < 400; i++) big.insert(big.end(), block.begin(), block.end());
    write_file(dir / "big.bin", big);
    ASSERT_EQ(tar("-I dova -cf a.tar.dova first.txt big.bin", dir.path).status, 0);
    std::filesystem::create_directory(dir / "x");
    RunResult one = tar("-I dova -xf a.tar.dova -C x --occurrence=1 first.txt", dir.path);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(dova_test::as_text(read_file(dir / "x/first.txt")), "the member wanted\n");
    EXPECT_FALSE(dova_test::file_exists(dir / "x/big.bin"));

    // That the program was indeed cut off, and died by SIGPIPE as tar
    // expects of a filter: a wrapper records its status.
    write_file(dir / "record.sh", "#!/bin/sh\n\"$DOVA\" \"$@\"\necho $? > status\n");
    ASSERT_EQ(chmod((dir / "record.sh").c_str(), 0755), 0);
    std::filesystem::remove_all(dir / "x");
    std::filesystem::create_directory(dir / "x");
    RunResult recorded =
        tar("-I ./record.sh -xf a.tar.dova -C x --occurrence=1 first.txt", dir.path);
    EXPECT_EQ(recorded.status, 0) << recorded.out;
    EXPECT_EQ(dova_test::as_text(read_file(dir / "status")), "141\n");
}

}  // namespace
}  // namespace dova
