// External functions for filters (see the header for the list).
//
// Each function takes its arguments as counted strings, works on std::string
// copies (no fixed buffers), and answers through the interpreter's result
// string, which it replaces with interpreter memory when the answer does not
// fit the 256 bytes the interpreter offers. Returning non-zero makes the
// interpreter raise REXX error 40 (incorrect call to routine) in the filter:
// that is kept for calls the filter wrote wrongly, never for a file that is
// missing or unreadable, which the results themselves tell.
#include "request/worker/rexx_functions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <magic.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#define INCL_RXFUNC
#define INCL_RXSHV
#include <rexxsaa.h>

namespace {

constexpr APIRET CALL_OK = 0;
constexpr APIRET CALL_INVALID = 40;  // REXX error 40: incorrect call to routine

// The text of an argument; an omitted one is empty.
std::string rexxArgument(const RXSTRING &value) {
    if (RXNULLSTRING(value)) return std::string();
    return std::string(value.strptr, value.strlength);
}

bool rexxOmitted(ULONG argc, PRXSTRING argv, ULONG index) {
    return index >= argc || RXNULLSTRING(argv[index]);
}

// A name the system can be asked about: not empty and without a NUL byte, which
// would end it early and name another file.
bool rexxUsableName(const std::string &name) {
    return !name.empty() && name.find('\0') == std::string::npos;
}

APIRET rexxReturn(PRXSTRING result, const std::string &text) {
    if (result->strptr == nullptr || result->strlength < text.size()) {
        char *memory = static_cast<char *>(RexxAllocateMemory(static_cast<ULONG>(text.size() + 1)));
        if (memory == nullptr) return CALL_INVALID;
        result->strptr = memory;
    }
    memcpy(result->strptr, text.data(), text.size());
    result->strlength = text.size();
    return CALL_OK;
}

const char *rexxKind(mode_t mode) {
    if (S_ISREG(mode)) return "FILE";
    if (S_ISDIR(mode)) return "FOLDER";
    return "OTHER";
}

// 'kind size' of what a status describes; the size only for a regular file.
std::string rexxKindAndSize(const struct stat &info) {
    long long size = S_ISREG(info.st_mode) ? static_cast<long long>(info.st_size) : 0;
    return std::string(rexxKind(info.st_mode)) + " " + std::to_string(size);
}

APIRET APIENTRY vlFileInfo(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {
    if (argc != 1) return CALL_INVALID;
    std::string name = rexxArgument(argv[0]);
    struct stat info;
    if (!rexxUsableName(name) || stat(name.c_str(), &info) != 0) return rexxReturn(result, "");
    return rexxReturn(result, rexxKindAndSize(info));
}

APIRET APIENTRY vlRealPath(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {
    if (argc != 1) return CALL_INVALID;
    std::string name = rexxArgument(argv[0]);
    if (!rexxUsableName(name)) return rexxReturn(result, "");
    char *real = realpath(name.c_str(), nullptr);  // allocated: no length limit of ours
    if (real == nullptr) return rexxReturn(result, "");
    std::string text(real);
    free(real);
    return rexxReturn(result, text);
}

APIRET APIENTRY vlMakeFolder(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {
    if (argc != 1) return CALL_INVALID;
    std::string name = rexxArgument(argv[0]);
    if (!rexxUsableName(name)) return rexxReturn(result, "-1");
    if (mkdir(name.c_str(), 0700) == 0) return rexxReturn(result, "0");
    struct stat info;
    bool folder = errno == EEXIST && stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return rexxReturn(result, folder ? "0" : "-1");
}

// ---- Content types -------------------------------------------------------------

// A file as it is now: a changed, replaced or rewritten file is another key.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const FileIdentity &) const = default;
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity &k) const {
        size_t h = std::hash<unsigned long long>()(static_cast<unsigned long long>(k.inode));
        h ^= std::hash<unsigned long long>()(static_cast<unsigned long long>(k.device)) + 0x9e3779b97f4a7c15ULL + (h << 6);
        h ^= std::hash<long long>()(static_cast<long long>(k.size) ^ (static_cast<long long>(k.seconds) << 20) ^
                                    k.nanoseconds) + (h >> 2);
        return h;
    }
};

// Types looked up so far, so that a folder's menu asks the content of each
// file once, not at every request. Beyond the limit the cache starts afresh.
constexpr size_t TYPE_CACHE_LIMIT = 200000;

// libmagic's handles are not to be shared between threads; the interpreter
// runs a filter on one thread at a time, and each thread keeps its own.
struct TypeLookup {
    magic_t cookie = nullptr;
    bool failed = false;  // the database could not be loaded: every answer is ''
    std::unordered_map<FileIdentity, std::string, FileIdentityHash> cache;
    ~TypeLookup() {
        if (cookie != nullptr) magic_close(cookie);
    }
};
thread_local TypeLookup typeLookup;

// The MIME type and character set of what name leads to, from its content, as
// "text/plain; charset=us-ascii": '' when it cannot be told (missing,
// unreadable, no database). The character set says whether the bytes are text
// where the type is a guess that text can match by chance.
std::string fileType(const std::string &name) {
    struct stat info;
    if (stat(name.c_str(), &info) != 0) return "";
    if (S_ISDIR(info.st_mode)) return "inode/directory; charset=binary";  // no need to ask the database
    FileIdentity key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    TypeLookup &l = typeLookup;
    auto found = l.cache.find(key);
    if (found != l.cache.end()) return found->second;
    if (l.cookie == nullptr && !l.failed) {
        // MAGIC_ERROR: an unreadable file is an error, not "cannot open" as its type.
        l.cookie = magic_open(MAGIC_MIME | MAGIC_SYMLINK | MAGIC_ERROR | MAGIC_NO_CHECK_CDF);
        if (l.cookie == nullptr || magic_load(l.cookie, nullptr) != 0) l.failed = true;
    }
    if (l.failed) return "";
    const char *type = magic_file(l.cookie, name.c_str());
    if (type == nullptr) return "";  // not readable now: asked again next time
    if (l.cache.size() >= TYPE_CACHE_LIMIT) l.cache.clear();
    return l.cache.emplace(key, type).first->second;
}

APIRET APIENTRY vlFileType(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {
    if (argc != 1) return CALL_INVALID;
    std::string name = rexxArgument(argv[0]);
    if (!rexxUsableName(name)) return rexxReturn(result, "");
    return rexxReturn(result, fileType(name));
}

// A new empty file of the caller's alone (mode 600) in $TMPDIR, else /tmp: its
// name, or '' when none can be made. Made with mkstemp, so no other user can
// have put a file or a link in its place.
APIRET APIENTRY vlTempFile(PCSZ, ULONG argc, PRXSTRING, PCSZ, PRXSTRING result) {
    if (argc != 0) return CALL_INVALID;
    const char *folder = getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
    std::string pattern = std::string(folder) + "/vellaro-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return rexxReturn(result, "");
    close(fd);
    return rexxReturn(result, pattern);
}

// ---- Folder listing ------------------------------------------------------------

struct FolderEntry {
    std::string name;
    const char *kind;  // FILE, FOLDER, LINK or OTHER, as the entry itself is
    bool leadsToFolder;
    long long size;    // of the file it leads to; 0 otherwise
};

// Letter case of A..Z ignored first, so that "Notes" and "notes.txt" stand
// together; byte order breaks ties, so the order is total and the same on
// every machine.
bool folderNameBefore(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Reads the folder's entries (not . and ..). False when it cannot be opened.
// The kind comes from the folder itself where the file system tells it, so a
// folder costs no status call; files and links need one for their size.
bool folderRead(const std::string &folder, std::vector<FolderEntry> &entries) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    int fd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        FolderEntry entry{e->d_name, "OTHER", false, 0};
        unsigned char type = e->d_type;
        struct stat info;
        bool fileStatus = false;  // info already holds a plain file's status
        if (type == DT_UNKNOWN) {
            if (fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : 0;
            fileStatus = type == DT_REG;
        }
        if (type == DT_DIR) {
            entry.kind = "FOLDER";
            entry.leadsToFolder = true;
        } else if (type == DT_REG || type == DT_LNK) {
            entry.kind = type == DT_REG ? "FILE" : "LINK";
            if (fileStatus || fstatat(fd, e->d_name, &info, 0) == 0) {  // a link's target; a dangling link has none
                entry.leadsToFolder = S_ISDIR(info.st_mode);
                if (S_ISREG(info.st_mode)) entry.size = static_cast<long long>(info.st_size);
            }
        }
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    return true;
}

// The stem argument as the variable pool wants it: upper case, one final dot.
// Empty when it is no plain stem name (a symbol that starts with a letter or
// one of _ ! ? and holds no further dots).
std::string folderStemName(std::string stem) {
    if (!stem.empty() && stem.back() == '.') stem.pop_back();
    if (stem.empty()) return std::string();
    for (size_t i = 0; i < stem.size(); ++i) {
        char c = stem[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '!' || c == '?';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return std::string();
        if (c >= 'a' && c <= 'z') stem[i] = static_cast<char>(c - 'a' + 'A');
    }
    return stem + ".";
}

// Sets stem.0 and stem.1 .. stem.n in one call of the variable pool.
bool folderSetStem(const std::string &stem, const std::vector<FolderEntry> &entries) {
    size_t count = entries.size() + 1;
    std::vector<std::string> names(count), values(count);
    names[0] = stem + "0";
    values[0] = std::to_string(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        names[i + 1] = stem + std::to_string(i + 1);
        values[i + 1] = std::string(entries[i].kind) + " " + std::to_string(entries[i].size) + " " + entries[i].name;
    }
    std::vector<SHVBLOCK> blocks(count);
    for (size_t i = 0; i < count; ++i) {
        SHVBLOCK &b = blocks[i];
        b.shvnext = i + 1 < count ? &blocks[i + 1] : nullptr;
        MAKERXSTRING(b.shvname, names[i].data(), names[i].size());
        MAKERXSTRING(b.shvvalue, values[i].data(), values[i].size());
        b.shvnamelen = names[i].size();
        b.shvvaluelen = values[i].size();
        b.shvcode = RXSHV_SET;  // the names as given: no tail is taken for a variable
        b.shvret = 0;
    }
    APIRET rc = RexxVariablePool(blocks.data());
    return (rc & ~static_cast<APIRET>(RXSHV_NEWV)) == 0;
}

APIRET APIENTRY vlFolderList(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {
    if (argc < 2 || argc > 3 || rexxOmitted(argc, argv, 1)) return CALL_INVALID;
    std::string stem = folderStemName(rexxArgument(argv[1]));
    if (stem.empty()) return CALL_INVALID;
    bool foldersFirst = true;
    if (!rexxOmitted(argc, argv, 2)) {
        std::string order = rexxArgument(argv[2]);
        if (order == "N" || order == "n")
            foldersFirst = false;
        else if (order != "F" && order != "f")
            return CALL_INVALID;
    }

    std::string folder = rexxArgument(argv[0]);
    std::vector<FolderEntry> entries;
    bool read = rexxUsableName(folder) && folderRead(folder, entries);
    std::sort(entries.begin(), entries.end(), [foldersFirst](const FolderEntry &a, const FolderEntry &b) {
        if (foldersFirst && a.leadsToFolder != b.leadsToFolder) return a.leadsToFolder;
        return folderNameBefore(a.name, b.name);
    });
    if (!folderSetStem(stem, entries)) return CALL_INVALID;
    return rexxReturn(result, read ? std::to_string(entries.size()) : "-1");
}

struct FunctionEntry {
    const char *name;
    RexxFunctionHandler *handler;
};

const FunctionEntry FUNCTIONS[] = {
    {"VlFileInfo", vlFileInfo},
    {"VlRealPath", vlRealPath},
    {"VlFolderList", vlFolderList},
    {"VlMakeFolder", vlMakeFolder},
    {"VlFileType", vlFileType},
    {"VlTempFile", vlTempFile},
};

thread_local bool functionsRegistered = false;

}  // namespace

long rexxFunctionsRegister() {
    if (functionsRegistered) return 0;
    functionsRegistered = true;
    long failed = 0;
    for (const FunctionEntry &f : FUNCTIONS) {
        APIRET rc = RexxRegisterFunctionExe(f.name, f.handler);
        if (rc != RXFUNC_OK && rc != RXFUNC_DEFINED && failed == 0) failed = static_cast<long>(rc);
    }
    return failed;
}
