// The sample site of examples/site served by the real program and read by real
// clients (curl and lynx), as an operator would first try it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "answer_text.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

// Each test gets its own directory, its own copy of the site and its own server, so nothing a test
// leaves behind reaches the next one.
class SampleSite : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path site = fs::path(VELLARO_SOURCE_DIR) / "examples" / "site";
        fs::copy(site, dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The sample's filter is named for port 70, while this server runs on another port and
        // looks for the filter under filterName(). The rename has to come before start(), or the
        // first request would find no filter.
        fs::rename(dir.file("vlfilter.70"), dir.file(server.filterName()));
        ASSERT_TRUE(server.start());
        // The statistics heading is built from this name later. A fatal failure here also keeps
        // the test body from running.
        ASSERT_FALSE(server.advertisedHost().empty()) << server.auditText();
        host = "127.0.0.1";  // menus lead back to the address the client reached
    }

    // The path stands inside single quotes for the shell, so it must not hold one itself. curl
    // drops the item type after the slash and decodes %09 to a tab: "/7search%09DOLLAR" sends
    // "search", a tab and "DOLLAR".
    std::string curl(const std::string &path) {
        return commandOutput("curl -s --max-time 10 'gopher://127.0.0.1:" + std::to_string(server.port()) + path +
                             "' </dev/null");
    }
    std::string document(const std::string &name) { return readFile(dir.file("documents/" + name)); }
    std::string item(const std::string &type, const std::string &text, const std::string &selector) {
        return type + text + "\t" + selector + "\t" + host + "\t" + std::to_string(server.port());
    }

    TempDir dir;
    // Declared after dir, which it is built on, so it is destroyed before the directory goes.
    ServerProcess server{dir};
    std::string host;
};

TEST_F(SampleSite, EveryItemOfTheMenusAnswers) {
    const std::vector<std::string> root = {
        item("0", "Welcome to this Gopher hole", "welcome.txt"),
        item("1", "All documents", "docs"),
        item("9", "The Vellaro icon (a small PNG image)", "vellaro.png"),
        item("7", "Search the documents", "search"),
        item("0", "Server statistics", "stats"),
        ".",
    };
    // The whole list is compared, so the order of the items and the closing "." count too.
    EXPECT_EQ(menuLines(curl("/")), root);
    EXPECT_EQ(menuLines(curl("/1docs")),
              (std::vector<std::string>{item("0", "Welcome to this Gopher hole", "welcome.txt"),
                                        item("0", "Writing your own filter", "writing-filters.txt"),
                                        item("0", "Notes on the Gopher protocol", "gopher-notes.txt"), "."}));
    for (const char *name : {"welcome.txt", "writing-filters.txt", "gopher-notes.txt"})
        EXPECT_EQ(curl(std::string("/0") + name), document(name) + ".\r\n") << name;
    // A binary answer is the file's bytes alone, with no "." line after them.
    EXPECT_EQ(curl("/9vellaro.png"), readFile(dir.file("images/vellaro.png")));
    const std::string heading = "----- Server " + server.advertisedHost() + " [port " + std::to_string(server.port()) + "] -----\r\n";
    // Only the start of the answer is compared; the figures below the heading are left open.
    EXPECT_EQ(curl("/0stats").rfind(heading, 0), 0u);

    // Letter case is ignored; only one document speaks of dollars.
    std::vector<std::string> hits = menuLines(curl("/7search%09DOLLAR"));
    const std::string excerpt = "dollar or plus sign after the selector. This site answers...";
    EXPECT_EQ(hits, (std::vector<std::string>{
                        item("0", "Notes on the Gopher protocol: " + excerpt, "gopher-notes.txt"), "."}));
    EXPECT_EQ(menuLines(curl("/7search%09nowhere-to-be-found")),
              (std::vector<std::string>{"3No line holds \"nowhere-to-be-found\"\t\terror.host\t1", "."}));
    EXPECT_EQ(menuLines(curl("/1secret.txt")),
              (std::vector<std::string>{"3Nothing here is called \"secret.txt\"\t\terror.host\t1", "."}));
    // This file does exist under the served directory, so the error item (type 3) shows that a
    // path does not work as a selector.
    EXPECT_EQ(menuLines(curl("/0documents/welcome.txt")).front().substr(0, 1), "3") << "only selectors of the table";
    // Stopping comes before the look at the directory and the audit file, so both are read at
    // rest.
    EXPECT_EQ(server.stop(), 0);

    // The search answers went into files that the server erased once sent.
    for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_TRUE(server.auditRecords('E').empty()) << server.auditText();
}

// The 'gopher' client's first question: the top menu in the Gopher+ form, with
// plain items, which it then fetches the plain way.
TEST_F(SampleSite, GopherPlusProbeOfTheTopMenu) {
    std::vector<std::string> lines = menuLines(gopherFetch(server.port(), "\t$\r\n"));
    // Seven lines are the "+-1" header, five items and the closing "."; the fixed indexes below
    // rely on it.
    ASSERT_EQ(lines.size(), 7u);
    // In Gopher+ a length of -1 means that the data runs until a line with a lone period.
    EXPECT_EQ(lines[0], "+-1");
    EXPECT_EQ(lines[1], "+INFO: " + item("0", "Welcome to this Gopher hole", "welcome.txt"));
    EXPECT_EQ(lines[5], "+INFO: " + item("0", "Server statistics", "stats"));
    EXPECT_EQ(lines[6], ".");
    // The "+" after the tab changes nothing here: the text comes back without a Gopher+ header.
    EXPECT_EQ(gopherFetch(server.port(), "welcome.txt\t+\r\n"), document("welcome.txt") + ".\r\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(SampleSite, LynxShowsTheMenu) {
    // With -nolist lynx leaves out its list of link addresses, so the titles have to come from the
    // menu itself.
    std::string page = commandOutput("lynx -dump -nolist 'gopher://127.0.0.1:" + std::to_string(server.port()) +
                                     "/' </dev/null");
    for (const char *title : {"Welcome to this Gopher hole", "All documents", "The Vellaro icon",
                              "Search the documents", "Server statistics"})
        EXPECT_NE(page.find(title), std::string::npos) << title << " in:\n" << page;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
