// Reading the server's text answers in tests: lines joined by CR LF, the string
// end, menus, the timestamps the statistics answer carries, the output of the
// real clients (curl, lynx), and bytes in hexadecimal.
#pragma once

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

// The bytes as upper-case hexadecimal digits, as REXX's c2x gives them.
inline std::string hexText(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Splits at CR LF; the text after the last CR LF is the last element.
inline std::vector<std::string> splitCrLf(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (;;) {
        size_t at = text.find("\r\n", from);
        if (at == std::string::npos) {
            lines.push_back(text.substr(from));
            return lines;
        }
        lines.push_back(text.substr(from, at - from));
        from = at + 2;
    }
}

// A menu's lines, each without its CR LF; text after the last CR LF is dropped.
inline std::vector<std::string> menuLines(const std::string &menu) {
    std::vector<std::string> lines = splitCrLf(menu);
    lines.pop_back();
    return lines;
}

// A string answer without its string end "\r\n.\r\n"; *ended tells whether it had one.
inline std::string withoutStringEnd(const std::string &answer, bool *ended) {
    const std::string end = "\r\n.\r\n";
    *ended = answer.size() >= end.size() && answer.compare(answer.size() - end.size(), end.size(), end) == 0;
    return *ended ? answer.substr(0, answer.size() - end.size()) : answer;
}

// "yyyy.mm.dd hh:mm:ss" at the front of a line, as local time; -1 when it is not there.
inline time_t stampAt(const std::string &line) {
    static const std::regex shape(R"(^(\d{4})\.(\d{2})\.(\d{2}) (\d{2}):(\d{2}):(\d{2}))");
    std::smatch m;
    if (!std::regex_search(line, m, shape)) return -1;
    tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    t.tm_isdst = -1;
    return mktime(&t);
}

// The output of a shell command (which must not read stdin).
inline std::string commandOutput(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}
