// The filters' external functions, called from REXX programs run by the real
// interpreter, on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#define INCL_RXFUNC
#include <rexxsaa.h>

#include "request/worker/rexx_functions.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;

// Runs a program held in storage on the calling thread with the given arguments.
// Returns what RexxStart returned; result receives the program's result.
long runProgram(const std::string &source, const std::vector<std::string> &args, std::string &result) {
    std::vector<RXSTRING> list(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        MAKERXSTRING(list[i], const_cast<char *>(args[i].data()), args[i].size());
    RXSTRING instore[2];
    MAKERXSTRING(instore[0], const_cast<char *>(source.data()), source.size());
    MAKERXSTRING(instore[1], nullptr, 0);
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);
    long rc = RexxStart(static_cast<LONG>(list.size()), list.data(), "functions-test", instore, "TEST",
                        RXSUBROUTINE, nullptr, &returnCode, &answer);
    result = answer.strptr != nullptr ? std::string(answer.strptr, answer.strlength) : std::string();
    if (answer.strptr != nullptr) RexxFreeMemory(answer.strptr);
    if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
    return rc;
}

class RexxFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rexxFunctionsRegister(), 0);
        root = fs::canonical(dir.path()).string();
        ASSERT_TRUE(dir.write("a.txt", "hello"));
        ASSERT_TRUE(dir.write("x y\n\xE2\x82\xAC.txt", "odd name"));  // a blank, a line feed, a euro sign
        fs::create_directory(dir.file("sub"));
        fs::create_symlink(dir.file("a.txt"), dir.file("link"));
        fs::create_symlink("/", dir.file("out"));
        fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    }

    // The program's result; a failed run is a test failure.
    std::string call(const std::string &source, const std::vector<std::string> &args = {}) {
        std::string result;
        EXPECT_EQ(runProgram(source, args, result), 0) << source;
        return result;
    }

    TempDir dir;
    std::string root;
};

TEST_F(RexxFunctions, FileInfoAndRealPath) {
    const std::string deep = std::string(40, 'd') + "/" + std::string(40, 'e') + "/" + std::string(40, 'f') + "/" +
                             std::string(40, 'g') + "/" + std::string(40, 'h') + "/" + std::string(40, 'i');
    fs::create_directories(dir.file("sub/" + deep));
    const struct {
        std::string name;
        std::string info;
        std::string real;
    } cases[] = {
        {dir.file("a.txt"), "FILE 5", root + "/a.txt"},
        {dir.file("x y\n\xE2\x82\xAC.txt"), "FILE 8", root + "/x y\n\xE2\x82\xAC.txt"},
        {dir.file("sub"), "FOLDER 0", root + "/sub"},
        {dir.file("sub/../a.txt"), "FILE 5", root + "/a.txt"},
        {dir.file("sub//./" + deep), "FOLDER 0", root + "/sub/" + deep},  // a result beyond 256 bytes
        {dir.file("link"), "FILE 5", root + "/a.txt"},
        {dir.file("out/"), "FOLDER 0", "/"},
        {dir.file("fifo"), "OTHER 0", root + "/fifo"},
        {dir.file("dangling"), "", ""},
        {dir.file("missing"), "", ""},
        {dir.file("a.txt") + std::string(1, '\0') + "x", "", ""},  // a NUL must not shorten the name
        {"", "", ""},
        {dir.file(std::string(5000, 'n')), "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call("return VlFileInfo(arg(1))", {c.name}), c.info) << c.name;
        EXPECT_EQ(call("return VlRealPath(arg(1))", {c.name}), c.real) << c.name;
    }
}

TEST_F(RexxFunctions, FolderListSortsAndTellsKinds) {
    ASSERT_TRUE(dir.write("B.txt", "bb"));
    fs::create_directory(dir.file("Zed"));
    const std::string listing = "n = VlFolderList(arg(1), 'e.', arg(2)); out = n e.0\n"
                                "do i = 1 to e.0; out = out || '/' || e.i; end\n"
                                "return out\n";
    const std::string odd = "FILE 8 x y\n\xE2\x82\xAC.txt";
    EXPECT_EQ(call(listing, {dir.path(), "F"}),
              "9 9/LINK 0 out"  // a link that leads to a folder stands with the folders, by name
              "/FOLDER 0 sub/FOLDER 0 Zed/FILE 5 a.txt/FILE 2 B.txt/LINK 0 dangling/OTHER 0 fifo/LINK 5 link/" +
                  odd);
    EXPECT_EQ(call(listing, {dir.path(), "n"}),
              "9 9/FILE 5 a.txt/FILE 2 B.txt/LINK 0 dangling/OTHER 0 fifo/LINK 5 link/LINK 0 out/FOLDER 0 sub/" +
                  odd + "/FOLDER 0 Zed");
    EXPECT_EQ(call("e.0 = 7; n = VlFolderList(arg(1), 'E'); return n e.0", {dir.file("missing")}), "-1 0");
    EXPECT_EQ(call("return VlFolderList(arg(1), 'e')", {dir.file("a.txt")}), "-1");
    EXPECT_EQ(call("return VlFolderList(arg(1), 'e')", {dir.file("sub")}), "0");
}

// Every entry arrives, whatever the number.
TEST_F(RexxFunctions, FolderListOfThousands) {
    fs::create_directory(dir.file("many"));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(dir.write("many/f" + std::to_string(100000 + i), ""));
    EXPECT_EQ(call("n = VlFolderList(arg(1), 'e'); return n e.0 e.1 '/' e.3000", {dir.file("many")}),
              "3000 3000 FILE 0 f100000 / FILE 0 f102999");
}

TEST_F(RexxFunctions, MakeFolder) {
    const std::string made = dir.file("private");
    EXPECT_EQ(call("return VlMakeFolder(arg(1)) VlMakeFolder(arg(1))", {made}), "0 0");
    struct stat info;
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const std::string &name : {dir.file("a.txt"), dir.file("missing/deeper"), std::string()})
        EXPECT_EQ(call("return VlMakeFolder(arg(1))", {name}), "-1") << name;
}

TEST_F(RexxFunctions, FileTypeFromContent) {
    // Names that say nothing of the content: only the bytes tell.
    ASSERT_TRUE(dir.write("README.Debian", "This package is configured as follows.\nSee the manual.\n"));
    ASSERT_TRUE(dir.write("page.data", "<!DOCTYPE html>\n<html><head><title>x</title></head><body></body></html>\n"));
    ASSERT_TRUE(dir.write("zipped", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(20, '\0')));
    ASSERT_TRUE(dir.write("GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00"));
    ASSERT_TRUE(dir.write("empty", ""));
    const struct {
        std::string name;
        std::string type;
    } cases[] = {
        {"README.Debian", "text/plain; charset=us-ascii"},
        {"page.data", "text/html; charset=us-ascii"},
        {"zipped", "application/gzip; charset=binary"},
        {"GIF", "image/gif; charset=binary"},
        {"empty", "inode/x-empty; charset=binary"},
        {"sub", "inode/directory; charset=binary"},
        {"link", "text/plain; charset=us-ascii"},  // a link is typed by what it leads to
        {"dangling", ""},
        {"missing", ""},
    };
    for (const auto &k : cases) EXPECT_EQ(call("return VlFileType(arg(1))", {dir.file(k.name)}), k.type) << k.name;
    EXPECT_EQ(call("return VlFileType(arg(1))", {std::string("a.txt\0x", 7)}), "");
}

// The type is kept per file identity: the same identity is not read again, a
// changed file is.
TEST_F(RexxFunctions, FileTypeKeptUntilTheFileChanges) {
    const std::string name = dir.file("notes");
    ASSERT_TRUE(dir.write("notes", "plain words of text\n"));
    const std::string text = "text/plain; charset=us-ascii";
    EXPECT_EQ(call("return VlFileType(arg(1))", {name}), text);
    struct stat before;
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    // Other bytes of the same size, with the modification time put back: the
    // identity is unchanged, so the type kept is given.
    ASSERT_TRUE(dir.write("notes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0", 24)
                                      .substr(0, 20)));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    EXPECT_EQ(call("return VlFileType(arg(1))", {name}), text);
    // A new modification time is another identity: the content is read again.
    times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    EXPECT_NE(call("return VlFileType(arg(1))", {name}), text);
}

TEST_F(RexxFunctions, TempFileIsNewAndPrivate) {
    const char *old = getenv("TMPDIR");
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::string names = call("return VlTempFile() VlTempFile()");
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    std::string first = names.substr(0, names.find(' ')), second = names.substr(names.find(' ') + 1);
    EXPECT_NE(first, second);
    for (const std::string &name : {first, second}) {
        EXPECT_EQ(name.rfind(dir.path() + "/vellaro-", 0), 0u) << name;
        struct stat info;
        ASSERT_EQ(lstat(name.c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 0);
    }
}

// Calls the filter wrote wrongly are REXX errors (40), as for the built-ins.
TEST_F(RexxFunctions, WrongCallsAreRexxErrors) {
    for (const char *program : {"return VlFileInfo()", "return VlRealPath('a', 'b')", "return VlFolderList('.')",
                                "return VlFolderList('.', '1e')", "return VlFolderList('.', 'a.b')",
                                "return VlFolderList('.', 'e', 'X')", "return VlMakeFolder()"}) {
        std::string result;
        EXPECT_EQ(runProgram(program, {}, result), -40) << program;
    }
}

// Registrations belong to a thread: a thread that registers sees the functions.
TEST_F(RexxFunctions, RegisteredOnAnotherThread) {
    std::string info;
    long rc = 1;
    std::thread other([&] {
        if (rexxFunctionsRegister() == 0) rc = runProgram("return VlFileInfo(arg(1))", {dir.file("a.txt")}, info);
    });
    other.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(info, "FILE 5");
}

}  // namespace
