// Hostile clients against the real program: control characters meant to forge
// audit and diagnostic lines, slow readers, clients that trickle their request
// line, and a bounded storm of random, broken and excess connections after which
// the books must balance; idle and trickling connections that must not lock
// legitimate clients out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "diag_reader.h"
#include "process_tree.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string STRING_END = "\r\n.\r\n";

// The server's visible form of client text: controls but TAB as \xHH.
std::string visible(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool sendAll(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The audit file as whole records: every line ends with CR LF, starts with the
// time of day and a record letter and number, and holds no control character
// but TAB. Returns the records without their time of day; a failure otherwise.
std::vector<std::string> wholeRecords(const std::string &audit) {
    static const std::regex shape(R"(\d{6} [DPASCEIF] \d+( [^\x00-\x08\x0a-\x1f\x7f]*)?)");
    std::vector<std::string> records;
    size_t from = 0;
    while (from < audit.size()) {
        size_t end = audit.find("\r\n", from);
        if (end == std::string::npos) {
            ADD_FAILURE() << "torn last line: " << visible(audit.substr(from));
            break;
        }
        std::string line = audit.substr(from, end - from);
        if (!std::regex_match(line, shape)) ADD_FAILURE() << "not a whole record: " << visible(line);
        records.push_back(line.substr(7));
        from = end + 2;
    }
    return records;
}

// Counts each transaction's records: one A, then either one C and no E, or no
// C and E records. A second E is only ever the failed send of the failure text
// that followed the first (a broken connection counts two errors). Returns the
// number of E records.
size_t expectOneEndingEach(const std::vector<std::string> &records) {
    struct Books {
        int accepts = 0, completions = 0;
        std::vector<std::string> errors;
    };
    std::map<long, Books> books;
    size_t errors = 0;
    for (const std::string &r : records) {
        char letter = 0;
        long number = 0;
        if (sscanf(r.c_str(), "%c %ld", &letter, &number) != 2) continue;
        if (letter == 'A') ++books[number].accepts;
        if (letter == 'C') ++books[number].completions;
        if (letter == 'E') {
            books[number].errors.push_back(r);
            ++errors;
        }
    }
    for (const auto &[number, b] : books) {
        SCOPED_TRACE("transaction " + std::to_string(number));
        EXPECT_EQ(b.accepts, 1);
        if (b.completions > 0) {
            EXPECT_EQ(b.completions, 1);
            EXPECT_TRUE(b.errors.empty()) << "C and " << b.errors.front();
            continue;
        }
        if (b.errors.empty()) {
            ADD_FAILURE() << "neither C nor E";
            continue;
        }
        EXPECT_LE(b.errors.size(), 2u) << b.errors.back();
        for (size_t i = 1; i < b.errors.size(); ++i) {
            bool followUp = b.errors[i].find(" Send() string failed") != std::string::npos ||
                            b.errors[i].find(" Send CONTROL response failed") != std::string::npos;
            EXPECT_TRUE(followUp) << b.errors[0] << " then " << b.errors[i];
        }
    }
    return errors;
}

// Asks the server for its statistics until it reports no client but the asking
// one; the report's lines.
std::vector<std::string> statisticsAtRest(int port) {
    std::vector<std::string> lines;
    auto deadline = Clock::now() + 20s;
    do {
        bool ended = false;
        lines = splitCrLf(withoutStringEnd(gopherFetch(port, "stats\r\n"), &ended));
        if (lines.size() == 15 && lines[5].rfind("One client", 0) == 0) break;
        std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return lines;
}

// Three injections a client might try, through the smallest filter: a forged F
// record by line feeds in a file name, terminal escapes in the records, and a
// forged viewer line and alarm through form feed, backspaces and bell; and
// padding that would start a viewer line where the 101 columns wrap. They stay
// one record each, with no raw control character; the viewer shows each echo
// without an alarm, and any line the echo goes on in is marked as such.
TEST(Hostile, InjectedControlCharactersStayVisible) {
    TempDir dir;
    ServerProcess server(dir);
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    server.diagQueue = reader.name();
    server.settings.auditFlags = "111111";
    ASSERT_TRUE(server.writeFilter("parse arg , selector\n"
                                   "return 'FILE NAME docs/'selector\n"));
    ASSERT_TRUE(server.start({"TRACE"}));

    const std::string lines[] = {
        "x\n123456 F 0 forged fatal record\n",
        "\x1b]0;owned\a\x1b[2J",
        "y\f=> F 0 forged diag line",
        "z" + std::string(12, '\b') + "F 0 Unable to write audit file\a",
        // Padded so that a viewer line, 101 columns wide, would end just before it.
        std::string(94, 'p') + "=> F 0 forged by wrapping",
    };
    int number = 0;
    for (const std::string &line : lines) {
        ++number;
        EXPECT_EQ(gopherFetch(server.port(), line + "\r\n"), "[No information available]" + STRING_END);
        // One request at a time, so that the viewer's small queue keeps up.
        ASSERT_TRUE(reader.waitForLine("=> E " + std::to_string(number) + " Open file"))
            << ::testing::PrintToString(reader.texts());
    }
    EXPECT_EQ(server.stop(), 0);

    const std::string audit = server.auditText();
    EXPECT_EQ(audit.find('\x1b'), std::string::npos);
    std::vector<std::string> records = wholeRecords(audit);
    number = 0;
    for (const std::string &line : lines) {
        ++number;
        const std::string n = std::to_string(number);
        EXPECT_EQ(server.auditRecords('S')[number - 1], "S " + n + " " + visible(line));
        EXPECT_EQ(server.auditRecords('E')[number - 1],
                  "E " + n + " Open file \"docs/" + visible(line) + "\" failed");
    }
    EXPECT_TRUE(server.auditRecords('F').empty()) << visible(audit);

    for (const DiagEntry &e : reader.lines()) {
        EXPECT_GT(e.length, 0) << "alarm line: " << visible(e.text);
        EXPECT_EQ(e.text.find('\x1b'), std::string::npos) << visible(e.text);
        // Every line that carries the client's text is an echo of its record, or
        // marked as the echo's continuation.
        if (e.text.find("forged") != std::string::npos || e.text.find("Unable") != std::string::npos ||
            e.text.find("owned") != std::string::npos)
            EXPECT_TRUE(e.text.rfind("=> S ", 0) == 0 || e.text.rfind("=> E ", 0) == 0 ||
                        e.text.rfind("... ", 0) == 0)
                << visible(e.text);
    }
}

// Readers that take 16 KiB a second through a small receive window, with an
// inactive limit of 2 seconds: every piece the client takes is progress, so
// binary (sendfile) and text answers go on, whatever the size of the blocks they
// are sent in. The files are larger than what the server's socket would take in
// at once (a few MiB on loopback), so the transfer itself must follow the
// reader; after 6 s of slow reading the reader takes the rest at full speed.
TEST(Hostile, SlowReadersAreServedToTheEnd) {
    constexpr size_t FILE_SIZE = 6 << 20;
    constexpr size_t SLOW_PART = 96 << 10;
    TempDir dir;
    ServerProcess server(dir);
    server.settings.inactiveTimeout = 2;
    std::string binary, text;
    std::mt19937 random(7);
    binary.reserve(FILE_SIZE);
    for (size_t i = 0; i < FILE_SIZE; ++i) binary += static_cast<char>(random());
    while (text.size() < FILE_SIZE)
        text += "a line of the slow reader's text file, " + std::to_string(text.size()) + "\r\n";
    ASSERT_TRUE(server.writeFile("slow.bin", binary));
    ASSERT_TRUE(server.writeFile("slow.txt", text));
    ASSERT_TRUE(server.writeFilter("parse arg , selector\n"
                                   "if selector = 'binary' then return 'FILE BINARY NAME slow.bin'\n"
                                   "return 'FILE NAME slow.txt'\n"));
    ASSERT_TRUE(server.start());

    const struct {
        std::string selector, expected;
    } cases[] = {{"binary", binary}, {"text", text + ".\r\n"}};
    std::string answers[2];
    bool closed[2] = {false, false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            int window = 4096;  // a small window: the client's TCP reports what it has taken
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(server.port()));
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                sendAll(fd, cases[i].selector + "\r\n")) {
                char piece[1024];
                ssize_t n;
                while (answers[i].size() < SLOW_PART && (n = recv(fd, piece, sizeof piece, 0)) > 0) {
                    answers[i].append(piece, static_cast<size_t>(n));
                    std::this_thread::sleep_for(62ms);
                }
                window = 4 << 20;  // then a wide one, for the rest at full speed
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
                answers[i] += readUntilClose(fd, &closed[i], 65536, 0ms, 60s);
            }
            close(fd);
        });
    }
    for (std::thread &r : readers) r.join();
    EXPECT_EQ(server.stop(), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(closed[i]) << cases[i].selector;
        EXPECT_EQ(answers[i].size(), cases[i].expected.size()) << cases[i].selector;
        EXPECT_TRUE(answers[i] == cases[i].expected) << cases[i].selector;
    }
    EXPECT_EQ(server.auditRecords('C').size(), 2u) << server.auditText();
    EXPECT_TRUE(server.auditRecords('E').empty()) << server.auditText();
}

// With REQUESTLIMIT, a client that trickles its request line without ending it
// is halted as an inactive transaction once the limit has passed, however
// steadily it sends; a request sent at an ordinary pace is served meanwhile.
TEST(Hostile, RequestLineLimitHaltsATrickler) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("parse arg , selector\n"
                                   "if selector = 'stats' then return 'CONTROL STATISTICS'\n"
                                   "return 'STRING' selector\n"));
    ASSERT_TRUE(server.start({"REQUESTLIMIT", "2"}));

    int trickler = connectTo(server.port());
    ASSERT_GE(trickler, 0);
    bool halted = false;
    auto deadline = Clock::now() + 20s;
    while (!halted && Clock::now() < deadline) {
        if (!sendAll(trickler, "x")) break;
        pollfd p{trickler, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            halted = recv(trickler, &c, 1, 0) <= 0;
        }
    }
    close(trickler);
    EXPECT_TRUE(halted) << "still receiving after 20 s";

    int paced = connectTo(server.port());
    ASSERT_GE(paced, 0);
    for (char c : std::string("paced\r\n")) {
        ASSERT_TRUE(sendAll(paced, std::string(1, c)));
        std::this_thread::sleep_for(100ms);
    }
    bool closed = false;
    EXPECT_EQ(readUntilClose(paced, &closed), "paced" + STRING_END);
    close(paced);

    std::vector<std::string> statistics = statisticsAtRest(server.port());
    ASSERT_EQ(statistics.size(), 15u);
    EXPECT_EQ(statistics[2], "One error");
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> errors = server.auditRecords('E');
    ASSERT_EQ(errors.size(), 1u) << server.auditText();
    std::smatch m;
    const std::regex haltRecord(R"(E 1 Watchdog: transaction halted after (\d+) seconds inactive)");
    ASSERT_TRUE(std::regex_match(errors[0], m, haltRecord)) << errors[0];
    EXPECT_GT(std::stoi(m[1]), 2);
}

// Idle and trickling connections take no client slot, no thread and no worker:
// with a client limit of 2, a legitimate client is still served at once, and the
// statistics show the waiting ones apart from the clients.
TEST(Hostile, IdleAndTricklingConnectionsLockNoOneOut) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("parse arg , s\n"
                                   "if s = 'stats' then return 'CONTROL STATISTICS'\n"
                                   "return 'STRING' s\n"));
    server.settings.maxClients = 2;
    ASSERT_TRUE(server.start());
    std::vector<int> idle, tricklers;
    for (int i = 0; i < 12; ++i) idle.push_back(connectTo(server.port()));
    for (int i = 0; i < 6; ++i) {
        tricklers.push_back(connectTo(server.port()));
        ASSERT_TRUE(sendAll(tricklers.back(), "tr"));
    }
    ASSERT_TRUE(server.waitForAudit(" A 18 ", 10s)) << server.auditText();
    for (int round = 0; round < 5; ++round) {
        for (int fd : tricklers) sendAll(fd, "i");
        auto start = Clock::now();
        EXPECT_EQ(gopherFetch(server.port(), "hello\r\n", 5s), "hello\r\n.\r\n");
        EXPECT_LT(Clock::now() - start, 1s) << "round " << round;
    }
    std::vector<std::string> statistics = splitCrLf(gopherFetch(server.port(), "stats\r\n"));
    ASSERT_GE(statistics.size(), 15u);
    EXPECT_EQ(statistics[14], "18 connections waiting for their request line");
    size_t workers = 0;
    for (pid_t p : descendantProcesses(server.pid()))
        workers += commandLine(p).find("vlworker") != std::string::npos;
    EXPECT_LE(workers, 2u);
    // A trickler that completes its line is served like any client.
    ASSERT_TRUE(sendAll(tricklers[0], "ckle\r\n"));
    bool closed = false;
    EXPECT_EQ(readUntilClose(tricklers[0], &closed), "triiiiickle\r\n.\r\n");
    for (int fd : idle) close(fd);
    for (int fd : tricklers) close(fd);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
}

enum class Move { Clean, Wild, ResetEarly, ResetMidAnswer, HalfClose, ReadHalfClose, Trickle, Stall, Hangup };

// A bounded storm: random requests (answered byte for byte where the line is
// clean), resets at several points, half-closes, trickling and stalling senders,
// then a burst of connections beyond the client limit. Afterwards no client is
// left, every transaction has one A and one ending, the error count equals the
// E records, and the audit file is whole records.
TEST(Hostile, RandomTrafficKeepsTheBooks) {
    constexpr int REQUESTS = 600;
    constexpr int WORKERS = 12;
    constexpr int BURST = 30;
    TempDir dir;
    ServerProcess server(dir);
    server.settings.maxClients = 8;
    server.settings.inactiveTimeout = 2;
    server.settings.totalTimeout = 10;
    server.settings.auditFlags = "111111";  // S records too: the random lines in the audit file
    std::string big;
    for (int i = 0; i < 512 * 1024; ++i) big += static_cast<char>('a' + i % 23);
    ASSERT_TRUE(server.writeFile("big.bin", big));
    ASSERT_TRUE(server.writeFilter("parse arg , selector, search\n"
                                   "select\n"
                                   "  when selector == 'stats' then return 'CONTROL STATISTICS'\n"
                                   "  when selector == 'big' then return 'FILE BINARY NAME big.bin'\n"
                                   "  when selector == 'text' then return 'FILE NAME big.bin'\n"
                                   "  otherwise return 'STRING [' || c2x(selector) || '][' || c2x(search) || ']'\n"
                                   "end\n"));
    ASSERT_TRUE(server.start());

    std::mutex problemsLock;
    std::vector<std::string> problems;
    auto problem = [&](const std::string &text) {
        std::lock_guard<std::mutex> hold(problemsLock);
        problems.push_back(text);
    };

    // What the filter answers to a request line: its selector and search text in hexadecimal.
    auto shown = [](const std::string &line) {
        size_t tab = line.find('\t');
        std::string selector = line.substr(0, tab), search = tab == std::string::npos ? "" : line.substr(tab + 1);
        return "[" + hexText(selector) + "][" + hexText(search) + "]" + STRING_END;
    };

    // One connection doing `move`, with its own random numbers.
    auto run = [&](Move move, std::mt19937 &random) {
        int fd = connectTo(server.port());
        if (fd < 0) {
            problem("cannot connect");
            return;
        }
        auto bytes = [&](size_t n, bool clean) {
            std::string s;
            for (size_t i = 0; i < n; ++i) {
                char c = static_cast<char>(random());
                if (clean && (c == '\0' || c == '\r' || c == '\n')) c = '\t';
                s += c;
            }
            return s;
        };
        auto reset = [&] {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        };
        bool closed = false;
        switch (move) {
        case Move::Clean: {
            std::string line = bytes(random() % 256, true);
            static const char *const ends[] = {"\r\n", "\n", "\r"};
            sendAll(fd, line + ends[random() % 3]);
            std::string answer = readUntilClose(fd, &closed);
            if (answer != shown(line))
                problem("clean line " + visible(line) + " answered " + visible(answer.substr(0, 200)));
            break;
        }
        case Move::Wild: {
            sendAll(fd, bytes(random() % 600, false));
            shutdown(fd, SHUT_WR);
            std::string answer = readUntilClose(fd, &closed);
            if (!closed || answer.size() < STRING_END.size() ||
                answer.compare(answer.size() - STRING_END.size(), STRING_END.size(), STRING_END) != 0)
                problem("wild line answered " + visible(answer.substr(0, 200)));
            break;
        }
        case Move::ResetEarly:
            if (random() % 2) sendAll(fd, bytes(random() % 40, true));
            reset();
            break;
        case Move::ResetMidAnswer: {
            sendAll(fd, random() % 2 ? "big\r\n" : "text\r\n");
            char buffer[4096];
            recv(fd, buffer, sizeof buffer, 0);
            reset();
            break;
        }
        case Move::HalfClose: {
            std::string line = bytes(random() % 30, true);
            sendAll(fd, line);  // no line end: the close ends the line
            shutdown(fd, SHUT_WR);
            std::string answer = readUntilClose(fd, &closed);
            if (answer != shown(line)) problem("half-closed line answered " + visible(answer.substr(0, 200)));
            break;
        }
        case Move::ReadHalfClose:
            sendAll(fd, "big\r\n");
            shutdown(fd, SHUT_RD);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
            break;
        case Move::Trickle: {
            const std::string line = "trickle" + std::to_string(random() % 1000) + "\r\n";
            for (char c : line) {
                sendAll(fd, std::string(1, c));
                std::this_thread::sleep_for(30ms);
            }
            std::string answer = readUntilClose(fd, &closed);
            if (answer != shown(line.substr(0, line.size() - 2)))
                problem("trickled line answered " + visible(answer.substr(0, 200)));
            break;
        }
        case Move::Stall: {
            // A few bytes, then nothing: the watchdog ends it.
            sendAll(fd, "sta");
            std::string answer = readUntilClose(fd, &closed);
            if (!closed || !answer.empty()) problem("stalled client got " + visible(answer.substr(0, 200)));
            break;
        }
        case Move::Hangup:
            break;
        }
        close(fd);
    };

    auto moveOf = [](int i) {
        switch (i % 20) {
        case 1: case 11: return Move::Wild;
        case 2: return Move::ResetEarly;
        case 3: case 13: return Move::ResetMidAnswer;
        case 4: return Move::HalfClose;
        case 5: return Move::ReadHalfClose;
        case 6: return Move::Trickle;
        case 7: return Move::Hangup;
        default: break;
        }
        return i % 100 == 50 ? Move::Stall : Move::Clean;
    };

    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(1000 + w);
            for (int i; (i = next.fetch_add(1)) < REQUESTS;) run(moveOf(i), random);
        });
    }
    for (std::thread &t : workers) t.join();

    // A burst beyond the client limit: all are served, in turn.
    std::vector<std::thread> burst;
    for (int b = 0; b < BURST; ++b) {
        burst.emplace_back([&, b] {
            std::mt19937 random(5000 + b);
            run(Move::Clean, random);
        });
    }
    for (std::thread &t : burst) t.join();
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();

    std::vector<std::string> statistics = statisticsAtRest(server.port());
    ASSERT_EQ(statistics.size(), 15u);
    EXPECT_EQ(statistics[5].rfind("One client [peak ", 0), 0u) << statistics[5];
    ASSERT_TRUE(server.waitForAudit("Control STATISTICS successful"));
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> records = wholeRecords(server.auditText());
    size_t errors = expectOneEndingEach(records);
    size_t accepts = 0, completions = 0, halts = 0, resets = 0, sendFailures = 0;
    for (const std::string &r : records) {
        accepts += r[0] == 'A';
        completions += r[0] == 'C';
        halts += r.find(" Watchdog: ") != std::string::npos;
        resets += r.find(" Connection reset by client") != std::string::npos;
        sendFailures += r.find(" Send() ") != std::string::npos;
    }
    std::printf("%zu transactions: %zu completed; %zu errors, of them %zu halts, %zu resets, %zu failed sends\n",
                accepts, completions, errors, halts, resets, sendFailures);
    // A connection reset before it has sent anything never reaches the server
    // (accept waits for the first data): up to one in twenty of the requests.
    EXPECT_GE(accepts, static_cast<size_t>(REQUESTS + BURST - REQUESTS / 20));
    // The report was taken before its own record; nothing failed after it.
    const std::string errorLine =
        errors == 0 ? "No errors" : errors == 1 ? "One error" : std::to_string(errors) + " errors";
    EXPECT_EQ(statistics[2], errorLine);
}

}  // namespace
