// The folder filter of examples/folder serving a tree made here, through the
// real server, read raw and by curl and lynx: the listing, gophermaps,
// containment and search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// The tests build a tree on disk with a file, folder or link for each case, put the shipped folder
// filter in front of it and compare the menus the real server returns, mostly as whole lists of
// lines. The fixture's startServer has to run first: it writes the tree and the filter, starts the
// server and sets the host that the expected items are built from. Requests go over a raw socket,
// and some also through curl or lynx. The last test does without the fixture: it serves a
// read-only mount and walks its menus from the root down.
const std::string TAB = "\t";
const std::string CAFE = "caf\xC3\xA9.txt";  // a name in UTF-8
// The length is given because the bytes include NULs, at which the constructor would otherwise
// stop: 6 for the name, 3 control bytes, 5 for the "." line and 2 at the end make 16.
const std::string GIF_BYTES = std::string("GIF89a\x01\x00\x1a\r\n.\r\n\x00;", 16);  // binary, with a "." line

// Googletest builds a new fixture for each test, so each has its own tree and server. The server
// is constructed with dir and therefore has to be declared after it; members are destroyed in
// reverse order, so the server goes before the folders it uses.
class FolderSite : public ::testing::Test {
protected:
    // The tree below the server's folder, with `many` files in /many.
    void makeTree(int many) {
        const Lines folders = {"tree/Alpha", "tree/sub", "tree/x..", "mapped/deeper", "linked", "many"};
        for (const std::string &f : folders) fs::create_directories(dir.file(f));
        // Several files hold the word "gopher" only so that the search test can show they are
        // passed over: the hidden one, the one with a control character in its name, the binary
        // data.bin, and sub/huge.txt, which at 300,007 bytes is over the search's size limit.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"tree/about.txt", "About this tree\r\nGopher holes are small.\r\n"},
            {"tree/README", "Read me\n"},
            {"tree/Zebra notes.txt", "Stripes\n"},
            {"tree/" + CAFE, "Caf\xC3\xA9\n"},
            {"tree/picture.gif", GIF_BYTES},
            {"tree/photo.png", "\x89PNG"},
            {"tree/manual.pdf", "%PDF-1.4"},
            {"tree/page.html", "<p>Gopher in HTML</p>\n"},
            {"tree/bundle.tar.gz", "\x1f\x8b"},
            {"tree/sound.wav", "RIFF"},
            {"tree/data.bin", std::string("gopher\0\x01\x02\xff but not text", 22)},
            {"tree/README.Debian", "Notes for this system: gopher is configured as follows.\n"},
            {"tree/.hidden", "gopher, but hidden"},
            {"tree/bad\x01name.txt", "gopher, badly named"},
            {"tree/sub/guide.txt", "A guide\nThe gopher client reads menus.\n"},
            {"tree/sub/huge.txt", std::string(300000, 'x') + " gopher"},
            {"tree/x../f.txt", "Behind a name that ends in two dots\n"},
            {"linked/note.txt", "A folder whose map is a link out of the tree\n"},
            {"mapped/guide.txt", "Guide\n"},
            {"mapped/gophermap",
             "Welcome\r\n"
             "0Guide\tguide.txt\n"
             "1Parent\t..\n"
             "0Absolute\t/tree/about.txt\n"
             "1Elsewhere\t/x\tother.example\t7070\n"
             "7Search here\t.search\n"
             "hWeb\tURL:http://example.org/\n"
             "iTabbed info\t\n"
             "*\n"
             ".\n"
             "Not shown\n"},
        };
        for (const auto &[name, content] : files) ASSERT_TRUE(dir.write(name, content)) << name;
        // The numbers are padded to four digits so that the order by name is also the order by
        // number, which the tests rely on when they index into a menu. With many at 0 the folder
        // exists but stays empty.
        for (int i = 1; i <= many; ++i) {
            char name[32];
            snprintf(name, sizeof name, "many/f%04d.txt", i);
            ASSERT_TRUE(dir.write(name, "File of the large folder\n"));
        }
        // A relative link target is resolved from the link's own folder, so this one stays in the
        // tree and is listed like a file. The three links after it lead out of the tree and must
        // be neither listed nor followed.
        fs::create_symlink("about.txt", dir.file("tree/inside-link.txt"));
        fs::create_symlink("/etc", dir.file("tree/outside-link"));
        fs::create_symlink("/etc/passwd", dir.file("passwd"));
        fs::create_symlink("/etc/passwd", dir.file("linked/gophermap"));
        // Opening a FIFO to read blocks until a writer comes, and none does here. A filter that
        // opened it to look at its content would hang.
        ASSERT_EQ(mkfifo(dir.file("tree/fifo").c_str(), 0600), 0);
    }

    // The folder filter as shipped, with its settings changed as given
    // ({"searchFiles = 5000", "searchFiles = 20"}).
    static std::string folderFilter(const std::vector<std::pair<std::string, std::string>> &changes = {}) {
        // Changes are made by text replacement in the shipped filter, so the tests follow it as it
        // is. The leading LF in the search ties a match to the start of a line, and at + 1 keeps
        // that LF in place. A setting that is not found fails the test, which would otherwise run
        // with the shipped value. ASSERT cannot be used here because the function returns a value.
        std::string text = readFile(VELLARO_SOURCE_DIR "/examples/folder/vlfilter.PORT");
        for (const auto &[from, to] : changes) {
            size_t at = text.find("\n" + from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) text.replace(at + 1, from.size(), to);
        }
        return text;
    }

    void startServer(int many, const std::vector<std::pair<std::string, std::string>> &changes = {}) {
        makeTree(many);
        ASSERT_TRUE(server.writeFilter(folderFilter(changes)));
        // Long menus go through private files there.
        server.environment.push_back("TMPDIR=" + tmp.path());
        // The link has a harmless name and lies inside the tree, but it leads to the filter
        // itself. It must not show in the root menu, and asking for it by name must fail.
        fs::create_symlink(server.filterName(), dir.file("filter-link.txt"));
        ASSERT_TRUE(server.start());
        ASSERT_FALSE(server.advertisedHost().empty()) << server.auditText();
        host = "127.0.0.1";  // menus lead back to the address the client reached
    }

    // Only CR LF is added, so a request can carry a tab and search words, or a tab and a Gopher+
    // mark, after the selector.
    Lines menu(const std::string &request) { return menuLines(gopherFetch(server.port(), request + "\r\n")); }
    std::string where() const { return host + TAB + std::to_string(server.port()); }
    // Builds one menu line: item("1", "sub", "/tree/sub") gives "1sub", a tab, "/tree/sub", a tab,
    // the host, a tab and the port. It needs the server to be running, since the port and host are
    // read at the call.
    std::string item(const std::string &type, const std::string &text, const std::string &selector) const {
        return type + text + TAB + selector + TAB + where();
    }
    // An error item leads nowhere, so its selector is empty and its host and port are fixed
    // placeholders that do not depend on the server.
    static std::string errorLine(const std::string &text) { return "3" + text + "\t\terror.host\t1"; }
    // The result is a shell word with a redirection behind it, so it belongs at the end of a
    // command, and the path must not contain a single quote. Standard input comes from /dev/null
    // so that the client cannot wait for the terminal.
    std::string url(const std::string &path) const {
        return "'gopher://127.0.0.1:" + std::to_string(server.port()) + path + "' </dev/null";
    }

    TempDir dir;
    TempDir tmp{"vltmp"};
    ServerProcess server{dir};
    std::string host;
};

TEST_F(FolderSite, ListingTypesAndAnswers) {
    startServer(2000);
    // Folders come first, then files, each sorted without regard to letter case: README follows
    // picture.gif and Zebra comes last. Absent by intent are the hidden file, the badly named one,
    // the FIFO, the link to /etc and the folder "x..".
    const Lines tree = {
        item("1", "Alpha", "/tree/Alpha"),
        item("1", "sub", "/tree/sub"),
        item("0", "about.txt", "/tree/about.txt"),
        item("5", "bundle.tar.gz", "/tree/bundle.tar.gz"),
        item("0", CAFE, "/tree/" + CAFE),
        item("9", "data.bin", "/tree/data.bin"),
        item("0", "inside-link.txt", "/tree/inside-link.txt"),
        item("9", "manual.pdf", "/tree/manual.pdf"),
        item("h", "page.html", "/tree/page.html"),
        item("I", "photo.png", "/tree/photo.png"),
        item("g", "picture.gif", "/tree/picture.gif"),
        item("0", "README", "/tree/README"),
        item("0", "README.Debian", "/tree/README.Debian"),  // no known extension: typed by its content
        item("s", "sound.wav", "/tree/sound.wav"),
        item("0", "Zebra notes.txt", "/tree/Zebra notes.txt"),
        ".",
    };
    EXPECT_EQ(menu("/tree"), tree);
    EXPECT_EQ(menu("tree/"), tree);  // no leading slash, a trailing one
    // In a gopher URL the first character of the path is the item type. The client drops "/1" and
    // sends "/tree", so the menu must be the same as the raw one.
    EXPECT_EQ(menuLines(commandOutput("curl -s --max-time 10 " + url("/1/tree"))), tree);
    // lynx derives the tags in parentheses from the item types, so this checks the types as a
    // client understands them. Only the presence of each text is tested, not the layout.
    const std::string page = commandOutput("lynx -dump -nolist -display_charset=utf-8 " + url("/1/tree"));
    for (const char *shown : {"(DIR) Alpha", "(FILE) about.txt", "(BIN) bundle.tar.gz", "(FILE) caf\xC3\xA9.txt",
                              "(BIN) manual.pdf", "(HTML) page.html", "(IMG) photo.png", "(IMG) picture.gif",
                              "(SND) sound.wav", "(FILE) Zebra notes.txt"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << " in:\n" << page;

    // Text with the end line, everything else byte for byte.
    EXPECT_EQ(gopherFetch(server.port(), "/tree/about.txt\r\n"), "About this tree\r\nGopher holes are small.\r\n.\r\n");
    // The tab and "+" come from a Gopher+ client; the file is still answered in the plain form,
    // without a Gopher+ header line.
    EXPECT_EQ(gopherFetch(server.port(), "/tree/" + CAFE + "\t+\r\n"), "Caf\xC3\xA9\n.\r\n");
    // The data contains a line with a single ".", which must neither end the answer nor be
    // changed, and no end line may follow it.
    EXPECT_EQ(gopherFetch(server.port(), "/tree/picture.gif\r\n"), GIF_BYTES);
    EXPECT_EQ(gopherFetch(server.port(), "/tree/page.html\r\n"), "<p>Gopher in HTML</p>\n");

    // The root lists the server's folders and none of its own files.
    Lines root = menu("");
    EXPECT_EQ(root, menu("/"));
    for (const std::string &line : root)
        EXPECT_TRUE(line.find("vlfilter") == std::string::npos && line.find("vlaudit") == std::string::npos &&
                    line.find("passwd") == std::string::npos && line.find("filter-link") == std::string::npos)
            << line;

    // A long menu goes through a file, in the plain and in the Gopher+ form.
    Lines many = menu("/many");
    // 2000 items and the closing "." line.
    ASSERT_EQ(many.size(), 2001u);
    EXPECT_EQ(many[0], item("0", "f0001.txt", "/many/f0001.txt"));
    EXPECT_EQ(many[1999], item("0", "f2000.txt", "/many/f2000.txt"));
    Lines plus = menu("/many\t$");
    // One line more than the plain menu, for the header. "+-1" is the Gopher+ way to say that the
    // data ends with a "." line instead of having a stated length.
    ASSERT_EQ(plus.size(), 2002u);
    EXPECT_EQ(plus[0], "+-1");
    EXPECT_EQ(plus[1], "+INFO: " + many[0]);
    EXPECT_EQ(plus[2001], ".");
    EXPECT_EQ(menu("/tree/Alpha"), (Lines{"iThis folder is empty\t\terror.host\t1", "."}));
    // The server is stopped before the leftovers and the audit are looked at, so that neither can
    // still change.
    EXPECT_EQ(server.stop(), 0);
    for (const auto &entry : fs::directory_iterator(tmp.path()))  // Qt may keep its runtime folder there
        EXPECT_NE(entry.path().filename().string().rfind("vellaro-", 0), 0u) << "menu files are erased once sent";
    EXPECT_FALSE(fs::exists(dir.file(".vltemp")));
    EXPECT_TRUE(server.auditRecords('E').empty()) << server.auditText();
    // The records of a long menu name what was asked for, not the file it went through.
    const std::string audit = server.auditText();
    size_t first = audit.find(" Sent file \"/many\"\r\n");
    ASSERT_NE(first, std::string::npos) << audit;
    // The second search starts one character after the first hit, so it only succeeds when there
    // is another record with the same text.
    EXPECT_NE(audit.find(" Sent file \"/many\"\r\n", first + 1), std::string::npos) << "the Gopher+ one too";
    EXPECT_EQ(audit.find(tmp.path()), std::string::npos) << audit;
}

TEST_F(FolderSite, GophermapForms) {
    startServer(0);
    // The map holds one line for each form. A line without a tab becomes an info line, a relative
    // selector is completed with the map's folder, and ".." from /mapped becomes "/". A host and
    // port given in the map are kept, and a URL: selector is left alone. The "*" line is replaced
    // by the folder's listing, which is why guide.txt appears twice, and the "." line ends the
    // map, so "Not shown" must be missing.
    EXPECT_EQ(menu("/mapped"), (Lines{
                                   "iWelcome\t\terror.host\t1",
                                   item("0", "Guide", "/mapped/guide.txt"),
                                   item("1", "Parent", "/"),
                                   item("0", "Absolute", "/tree/about.txt"),
                                   "1Elsewhere\t/x\tother.example\t7070",
                                   item("7", "Search here", "/mapped/.search"),
                                   item("h", "Web", "URL:http://example.org/"),
                                   item("i", "Tabbed info", ""),
                                   item("1", "deeper", "/mapped/deeper"),  // the listing, without the map
                                   item("0", "guide.txt", "/mapped/guide.txt"),
                                   ".",
                               }));
    EXPECT_EQ(server.stop(), 0);
}

// Every refused request is a menu of one error line, and the server serves on.
TEST_F(FolderSite, NothingOutsideTheTreeOrHidden) {
    startServer(0);
    // Kept to be compared with the root menu after all the refusals, which shows that the server
    // still answers as before.
    const Lines root = menu("/");
    const std::string notHere = "Nothing here is called \"";
    const std::string badPart = "A selector may not hold empty, \".\" or \"..\" parts";
    // The expected text tells which rule refused the selector. Empty, "." and ".." parts are named
    // as such, while a hidden file, a link out of the tree and a name that does not exist get the
    // same answer, so the client cannot tell them apart. "%2e%2e" in a raw selector is not
    // decoded: it is just a name that is not there. The curl request below has it decoded by the
    // client, so ".." arrives and the other text is expected.
    const struct {
        std::string selector;
        std::string error;
    } cases[] = {
        {"/..", badPart},
        {"/tree/../../etc/passwd", badPart},
        {"../etc/passwd", badPart},
        {"//etc/passwd", badPart},
        {"/tree/./about.txt", badPart},
        {"/tree//about.txt", badPart},
        {"/%2e%2e/etc/passwd", notHere + "/%2e%2e/etc/passwd\""},
        {"/tree/outside-link/passwd", notHere + "/tree/outside-link/passwd\""},
        {"/passwd", notHere + "/passwd\""},
        {"/tree/.hidden", notHere + "/tree/.hidden\""},
        {"/.vltemp", notHere + "/.vltemp\""},
        {"/" + server.filterName(), notHere + "/" + server.filterName() + "\""},
        {"/" + server.auditName(), notHere + "/" + server.auditName() + "\""},
        {"/filter-link.txt", notHere + "/filter-link.txt\""},  // a link inside the tree to the filter
        {"/tree/fifo", notHere + "/tree/fifo\""},
        {"/tree/missing.txt", notHere + "/tree/missing.txt\""},
        {"/tree/about.txt/.search", notHere + "/tree/about.txt/.search\""},
        {"/tree/bad\x01name.txt", "A selector may not hold control characters"},
        {"/tree/x..", notHere + "/tree/x..\""},  // the server would take "x../" for an upward reference
        {"/tree/x../f.txt", notHere + "/tree/x../f.txt\""},
    };
    for (const auto &c : cases) EXPECT_EQ(menu(c.selector), (Lines{errorLine(c.error), "."})) << c.selector;
    // A map that leads out of the tree is not read: the folder is listed instead.
    EXPECT_EQ(menu("/linked"), (Lines{item("0", "note.txt", "/linked/note.txt"), "."}));
    // curl as a client: it takes the dot segments out of a URL unless told not to.
    EXPECT_EQ(menuLines(commandOutput("curl -s --path-as-is --max-time 10 " + url("/1/tree/%2e%2e/%2e%2e/etc"))),
              (Lines{errorLine(badPart), "."}));
    EXPECT_EQ(menu("/"), root);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    // An F record stands for a fatal error, which closes the program. None may be caused by a
    // selector that a client makes up.
    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
}

TEST_F(FolderSite, SearchFindsWordsInTextFiles) {
    startServer(45);
    // A hit shows the path from the root of the site, a colon and the line that matched. The path
    // stays the same when the search starts further down, so this item serves for three of the
    // searches.
    const std::string guide = item("0", "tree/sub/guide.txt: The gopher client reads menus.", "/tree/sub/guide.txt");
    // Folders first, then files; letter case ignored; only text types, only files up to the size limit.
    EXPECT_EQ(menu("/tree/.search\tGOPHER"),
              (Lines{guide, item("0", "tree/about.txt: Gopher holes are small.", "/tree/about.txt"),
                     item("h", "tree/page.html: <p>Gopher in HTML</p>", "/tree/page.html"),
                     item("0", "tree/README.Debian: Notes for this system: gopher is configured as follows.",
                          "/tree/README.Debian"),
                     "."}));
    // The two blanks between the words count as one separator, and the order of the words does not
    // matter.
    EXPECT_EQ(menu("/tree/.search\tmenus  gopher"), (Lines{guide, "."}));  // every word
    EXPECT_EQ(menu("/tree/sub/.search\tgopher"), (Lines{guide, "."}));
    EXPECT_EQ(menu("/tree/.search\tzebra stripes unicorn"),
              (Lines{errorLine("No text file here holds \"zebra stripes unicorn\""), "."}));
    EXPECT_EQ(menu("/tree/.search\t  "), (Lines{errorLine("Give a word or words to search for"), "."}));

    // 45 files match, more than the 40 that are shown, so the menu has 40 hits, the notice and the
    // "." line. linked/note.txt comes earlier but holds only "folder", not "large", so the hits
    // start with many/f0001.txt.
    Lines hits = menu("/.search\tlarge folder");
    ASSERT_EQ(hits.size(), 42u);
    EXPECT_EQ(hits[0], item("0", "many/f0001.txt: File of the large folder", "/many/f0001.txt"));
    EXPECT_EQ(hits[40], "iOnly the first 40 hits are shown\t\terror.host\t1");
    EXPECT_EQ(server.stop(), 0);
}

// A search that reaches its file limit says so, with or without hits; one that
// reads exactly as many files as the limit has not stopped early.
TEST_F(FolderSite, SearchSaysWhenItStoppedEarly) {
    startServer(45, {{"searchFiles = 5000", "searchFiles = 20"}});
    EXPECT_EQ(menu("/many/.search\tunicorn"),
              (Lines{errorLine("Searched the first 20 files: none holds \"unicorn\""), "."}));
    Lines hits = menu("/many/.search\tlarge folder");
    // The 20 files that were read all match: 20 hits, the notice about the limit and the "." line
    // make 22.
    ASSERT_EQ(hits.size(), 22u);
    EXPECT_EQ(hits[19], item("0", "many/f0020.txt: File of the large folder", "/many/f0020.txt"));
    EXPECT_EQ(hits[20], "iOnly the first 20 files were searched\t\terror.host\t1");
    // This folder has two files, below the limit of 20, so the answer speaks of no text file at
    // all and not of the first 20.
    EXPECT_EQ(menu("/tree/sub/.search\tunicorn"), (Lines{errorLine("No text file here holds \"unicorn\""), "."}));
    EXPECT_EQ(server.stop(), 0);
}

// A read-only bind mount, taken away again at the end.
class ReadOnlyMount {
public:
    // It takes two calls because Linux ignores the read-only flag when a bind mount is first made;
    // the remount then applies it. If the second call fails, the bind is undone at once, so that
    // no writable one is left behind and the destructor has nothing to do. The caller must look at
    // ok(), since the constructor reports nothing itself.
    ReadOnlyMount(const std::string &source, const std::string &target) : where(target) {
        mounted = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted && mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            umount2(target.c_str(), MNT_DETACH);
            mounted = false;
        }
    }
    ~ReadOnlyMount() {
        // MNT_DETACH takes the mount out of the tree even while something still has a file open on
        // it, where a plain unmount would fail as busy.
        if (mounted) umount2(where.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted; }

private:
    std::string where;
    bool mounted = false;
};

// The tree on a read-only bind mount, served in place from a site folder of its
// own: every menu is served, a 5,000-file one included, and the folders of
// /usr/share/doc that hold README.Debian files list them as text.
TEST(FolderSiteReadOnly, EveryMenuOfAReadOnlyTree) {
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    // The folders are declared before the mount and the server. Destruction runs the other way
    // round, so the server goes first, then the mount, and only then the folder it was mounted on.
    TempDir source("vlsource"), target("vlreadonly"), site, tmp("vltmp");
    fs::create_directories(source.file("many"));
    for (int i = 1; i <= 5000; ++i) ASSERT_TRUE(source.write("many/file" + std::to_string(i) + ".txt", "text\n"));
    fs::create_directories(source.file("doc"));
    int debian = 0;
    for (const auto &entry : fs::recursive_directory_iterator("/usr/share/doc")) {
        // At most 20 folders are copied, to bound the time the test takes. The count is compared
        // with the README.Debian items met in the menus; on a machine without such files both are
        // 0.
        if (entry.path().filename() != "README.Debian" || entry.is_symlink() || debian >= 20) continue;
        fs::path folder = entry.path().parent_path();
        std::error_code ignored;
        // The error code overload is used so that a file that cannot be copied does not throw and
        // end the test.
        fs::copy(folder, source.file("doc/" + folder.filename().string()),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks, ignored);
        ++debian;
    }
    ReadOnlyMount readOnly(source.path(), target.path());
    // Even root can be refused a mount, in a container for example, so this is a skip and not a
    // failure.
    if (!readOnly.ok()) GTEST_SKIP() << "no bind mount here";
    ASSERT_NE(access(target.file("probe").c_str(), W_OK), 0);

    // The server gets a writable folder of its own for its filter and audit file, since the tree
    // it serves cannot take them.
    ServerProcess server(site);
    std::string filter = readFile(VELLARO_SOURCE_DIR "/examples/folder/vlfilter.PORT");
    size_t at = filter.find("\nroot = ''");
    ASSERT_NE(at, std::string::npos);
    // The 9 characters replaced are "root = ''", and at + 1 steps over the LF that was part of the
    // search. The path goes between single quotes and must not contain one.
    filter.replace(at + 1, 9, "root = '" + target.path() + "'");
    ASSERT_TRUE(server.writeFilter(filter));
    server.environment.push_back("TMPDIR=" + tmp.path());
    ASSERT_TRUE(server.start());

    // Every folder's menu, from the top down.
    std::deque<std::string> folders = {"/"};
    std::set<std::string> seen;
    int menus = 0, readmes = 0;
    size_t largest = 0;
    while (!folders.empty()) {
        std::string selector = folders.front();
        folders.pop_front();
        // A selector can be queued more than once; the set makes sure each menu is fetched once
        // and that the walk ends even if menus lead back to one another.
        if (!seen.insert(selector).second) continue;
        Lines lines = menuLines(gopherFetch(server.port(), selector + "\r\n"));
        ++menus;
        ASSERT_FALSE(lines.empty()) << selector;
        EXPECT_EQ(lines.back(), ".") << selector;
        // The closing "." line is not an item, so it is taken off the count.
        largest = std::max(largest, lines.size() - 1);
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string &line = lines[i];
            // An error item in any menu ends the test, since the walk only asks for folders that a
            // menu has offered.
            ASSERT_NE(line[0], '3') << selector << ": " << line;
            // The name runs from after the type character to the first tab. In "0a.txt" followed
            // by a tab, the tab is at 6, so 5 characters are taken. The selector is the field
            // after it, up to the next tab.
            std::string name = line.substr(1, line.find('\t') - 1);
            std::string where = line.substr(line.find('\t') + 1);
            where = where.substr(0, where.find('\t'));
            if (line[0] == '1') folders.push_back(where);
            if (name == "README.Debian") {
                EXPECT_EQ(line[0], '0') << where;
                ++readmes;
            }
        }
    }
    // The folder with 5000 files must arrive complete, so a menu cut short at some limit would
    // fail here.
    EXPECT_EQ(largest, 5000u);
    // The root, /many and /doc make at least three menus, which shows that the walk went below the
    // root.
    EXPECT_GT(menus, 2);
    EXPECT_EQ(readmes, debian);
    EXPECT_EQ(gopherFetch(server.port(), "/many/file5000.txt\r\n"), "text\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.auditRecords('E').empty()) << server.auditText();
    // Completion records must be there, since an audit without any records would also pass the
    // check for errors above.
    EXPECT_FALSE(server.auditRecords('C').empty());
}

}  // namespace
