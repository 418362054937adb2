/*
 * Implements the POSIX side of the platform file layer: path joining and expansion, stat-based
 * queries, copies and whole-file writes through exclusive temporary names followed by rename,
 * advisory locks, and checks of who besides the user may write along a path. Many entry points
 * open with O_NOFOLLOW and O_NONBLOCK and then confirm with fstat that a regular file or folder
 * was reached, so a link or FIFO placed at the path is refused instead of followed or waited on.
 * FolderPin keeps a folder's descriptor and resolves names relative to it, so later writes and
 * renames stay in that folder even if its path is changed. setProcessArguments must run before
 * modulePath or commandLine read the stored arguments.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace Vexa::platform {
namespace {
// Function-local static, so the vector exists before any caller uses it; it stays empty until
// setProcessArguments fills it.
std::vector<std::string>& arguments() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void setProcessArguments(int argc, char** argv) {
    arguments().assign(argv, argv + argc);
}

std::string modulePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        // readlink does not terminate the text and silently truncates, so a result that fills the
        // whole buffer may be cut off and is retried with twice the space.
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        // Without /proc, argv[0] made absolute is the fallback; with no stored arguments the
        // result is empty.
        if (n < 0) return arguments().empty() ? std::string() : absolutePath(arguments()[0]);
        if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string commandLine() {
    std::string line;
    const auto& args = arguments();
    // Starts at 1 to skip the program name and joins with single spaces, unquoted: arguments
    // {"vexa", "a b", "c"} give "a b c", and only the program name gives "".
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) line += ' ';
        line += args[i];
    }
    return line;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool deleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool moveFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool createDirectory(const std::string& path) {
    // Mode 0777 is narrowed by the process umask; fails when anything already exists at the path.
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool createDirectories(const std::string& path, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(path, code);
    // Success is judged by what is there afterwards, so an existing folder counts as success even
    // though nothing was made.
    if (isDirectory(path)) return true;
    if (error) *error = code ? code.message() : "not a folder";
    return false;
}

std::string makePrivateFolder() {
    // mkdtemp creates the folder with mode 0700; an unset, empty or non-folder variable is skipped
    // and /tmp is the last resort, with "" when even that fails.
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* base = std::getenv(variable);
        if (!base || !*base || !isDirectory(base)) continue;
        std::string path = appendPath(base, "vexa-XXXXXX");
        if (::mkdtemp(path.data())) return path;
    }
    std::string path = "/tmp/vexa-XXXXXX";
    return ::mkdtemp(path.data()) ? path : std::string();
}

bool removeEmptyFolder(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

std::string parentFolder(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

bool pathMissing(const std::string& path) {
    std::error_code code;
    // Only a definite "not found" counts; a permission error or other failure to look gives false,
    // not true.
    return std::filesystem::status(path, code).type() == std::filesystem::file_type::not_found;
}

bool truncateFile(const std::string& path) {
    // Never through a link: only a regular file at the path itself is cut.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The open without O_NOFOLLOW's target and the fstat check together mean a link, FIFO or
    // device at the path is never cut.
    const bool cut = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return cut;
}

bool endsWithSeparator(const std::string& path) {
    // Both separators count, so "a\" is treated like "a/".
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string inFolder(const std::string& folder, const std::string& name) {
    // Adds "/" only when folder lacks a trailing separator: "a" and "b" give "a/b", "a/" and "b"
    // also "a/b"; an empty folder gives "/b".
    return folder + (endsWithSeparator(folder) ? "" : "/") + name;
}

std::string appendPath(const std::string& folder, const std::string& relative) {
    // Exactly one separator is kept at the join: "a/" + "/b" gives "a/b", "a" + "b" gives "a/b";
    // an empty side returns the other unchanged.
    if (folder.empty()) return relative;
    if (relative.empty()) return folder;
    const bool folderEnds = folder.back() == kPathSeparator;
    const bool relativeStarts = relative.front() == kPathSeparator;
    if (folderEnds && relativeStarts) return folder + relative.substr(1);
    if (folderEnds || relativeStarts) return folder + relative;
    return folder + kPathSeparator + relative;
}

std::string homeDirectory() {
    // HOME wins when set and non-empty, then the password entry of the real user, then "/" so
    // callers always get a path.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string userStateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // XDG_STATE_HOME is used only when absolute; otherwise "~/.local/state", so the result is e.g.
    // "/home/u/.local/state/vexa".
    const std::string base =
        state && *state == '/' ? std::string(state) : appendPath(homeDirectory(), ".local/state");
    std::string folder = appendPath(base, "vexa");
    if (isDirectory(folder)) return folder;
    // umask 077 makes every folder created here 0700; umask is process-wide, so it is put back
    // right after.
    const mode_t previous = ::umask(077);
    const bool made = createDirectories(folder);
    (void)::umask(previous);
    // "" tells the caller that no state folder exists and none could be made.
    return made ? folder : std::string();
}

std::string absolutePath(const std::string& path) {
    if (path.empty()) return path;
    // Only "~" and "~/..." are expanded; "~user" is left as a relative name and joined to the
    // working directory.
    if (path[0] == '~' && (path.size() == 1 || path[1] == '/'))
        return homeDirectory() + path.substr(1);
    if (path[0] == '/') return path;
    std::vector<char> cwd(PATH_MAX);
    // No normalization: "a/../b" stays as written after the working directory; if getcwd fails the
    // path is returned unchanged.
    if (!::getcwd(cwd.data(), cwd.size())) return path;
    return appendPath(cwd.data(), path);
}

}  // namespace Vexa::platform

namespace Vexa::platform {

bool makeExecutable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // Read without setting it: umask() would change it for other threads.
    mode_t mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &value) == 1) mask = mode_t(value);
        (void)std::fclose(status);  // read only: nothing to lose
    }
    // Execute bits are added where the mask allows them: mode 0644 with mask 022 becomes 0755,
    // with mask 077 becomes 0744.
    return ::chmod(path.c_str(), st.st_mode | (0111 & ~mask)) == 0;
}

bool looksExecutable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char head[4] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    (void)std::fclose(f);
    // True for an ELF header (0x7F then "ELF") or a "#!" script; a file shorter than two bytes is
    // never executable here.
    return (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') ||
           (n >= 2 && head[0] == '#' && head[1] == '!');
}

}  // namespace Vexa::platform

#include <sys/file.h>
#include <sys/mman.h>

namespace Vexa::platform {

bool copyFileReplacing(const std::string& from, const std::string& to) {
    // The copy is made in the target's folder, so the rename below stays on one filesystem and
    // replaces the target in one step.
    const std::string temporary = copyBeside(from, to);
    if (temporary.empty()) return false;
    if (std::rename(temporary.c_str(), to.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

std::string copyBeside(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return {};
    struct stat st;
    // Refuses folders, FIFOs and devices; only a regular source is copied.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return {};
    }
    // A fresh name of our own, created exclusively: whatever someone put
    // beside the target (a link to their file) is never written through.
    std::string temporary = to + kCopySuffix + "-XXXXXX";
    // mkostemp fills in the six X's and creates the file exclusively; the name actually used is in
    // temporary afterwards.
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return {};
    }
    bool ok = true;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take only part of the chunk, so the rest is retried; a zero write is treated
        // as failure to avoid looping forever.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // The source's permissions, never writable by group or others.
    ok = ok && ::fchmod(out, st.st_mode & 0755) == 0;
    // A failing close can report a delayed write error, so it counts even after all writes
    // succeeded.
    ok = ::close(out) == 0 && ok;
    // On success the caller owns the temporary file and must rename or remove it.
    if (ok) return temporary;
    ::unlink(temporary.c_str());
    return {};
}

bool isTemporaryCopyName(const std::string& name) {
    // "<name>.vexa-copy-XXXXXX" as mkostemp fills it in.
    const std::string infix = std::string(kCopySuffix) + "-";
    const size_t at = name.rfind(infix);
    // The infix must not begin the name and be followed by exactly six characters: "a.bin" +
    // suffix + "-Ab12Cd" matches, the same with five characters after the dash does not.
    return at != std::string::npos && at > 0 && name.size() == at + infix.size() + 6;
}

int removeTemporaryCopies(const std::string& root) {
    int removed = 0;
    std::error_code ec;
    // Links are not followed: only copies inside the tree are ours.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!isTemporaryCopyName(path.filename().string())) continue;
        std::error_code typeError;
        // A link named like a copy is skipped, so only real files inside the tree are unlinked.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

bool hasFreeSpaceFor(const std::string& folder, uint64_t bytes) {
    struct statvfs fs;
    // A filesystem that does not tell is given the benefit of the doubt:
    // a write that then fails still ends the copy cleanly.
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;
    // Free space for unprivileged users times fragment size: 1000 blocks of 4096 bytes allow
    // 4096000 bytes.
    return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) >= bytes;
}

int acquireLock(const std::string& path) {
    // Up to three tries when the file keeps being replaced under us; then -1.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Readable by the owner only: anyone who can open it can also flock()
        // it, and so block every update.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_NOFOLLOW refuses a link at the lock path, and O_CREAT makes the file on first use.
        if (fd < 0) return -1;
        (void)::fchmod(fd, 0600);
        // LOCK_NB returns at once when another process holds the lock, so callers never wait here.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        // A holder may have removed the file between our open and flock: the
        // lock then sits on a file nobody else can find, so take the new one.
        struct stat locked, named;
        // The lock counts only if the path still names the very file that was locked, compared by
        // device and inode.
        if (::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    return -1;
}

void releaseLock(int handle) {
    // A negative handle, as returned by a failed acquireLock, is ignored.
    if (handle >= 0) ::close(handle);
}

void releaseAndRemoveLock(int handle, const std::string& path) {
    if (handle < 0) return;
    // Removed while still held, so no one can have locked it meanwhile.
    (void)::unlink(path.c_str());
    ::close(handle);
}

}  // namespace Vexa::platform

namespace Vexa::platform {

bool createNewFile(const std::string& path, const std::string& bytes, unsigned mode) {
    // O_EXCL with O_NOFOLLOW fails on anything already there, a dangling link included, so an
    // existing file is never changed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            ok = false;
        else
            done += size_t(w);
    }
    ok = ::close(fd) == 0 && ok;
    // A partly written file is removed, so the path holds either all bytes or nothing.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool replaceFileWhole(const std::string& path, const std::string& bytes, unsigned mode) {
    // A fixed name beside the path; a leftover from an earlier run is deleted first, since
    // createNewFile refuses an existing one.
    const std::string temporary = path + kReplacingSuffix;
    deleteFile(temporary);
    if (!createNewFile(temporary, bytes, mode)) return false;
    // rename replaces the old content in one step: readers see the old or the new file, never a
    // mix.
    if (moveFile(temporary, path)) return true;
    deleteFile(temporary);
    return false;
}

namespace {
// Device and inode say which file it is; size and the two times in nanoseconds tell whether it
// changed: 2 s and 5 ns give 2000000005.
FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.device = uint64_t(st.st_dev);
    id.inode = uint64_t(st.st_ino);
    id.size = int64_t(st.st_size);
    id.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}
}  // namespace

// The sink gets the content in chunks of up to 64 KiB and returns false to stop, which makes the
// whole call return false.
bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink,
                     FileIdentity& opened) {
    // Non-blocking, so that opening a FIFO returns at once; it is then
    // refused as no regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The identity is filled only for a regular file, and comes from the open descriptor, so it
    // describes what was read, not what the path names later.
    if (ok) opened = identityOf(st);
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) ok = false;
        // Zero ends the file; a negative count has already set ok to false.
        if (n <= 0) break;
        ok = sink(buffer.data(), size_t(n));
    }
    ::close(fd);
    return ok;
}

bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink) {
    FileIdentity ignored;
    return readRegularFile(path, sink, ignored);
}

bool regularFileIdentity(const std::string& path, FileIdentity& identity) {
    struct stat st;
    // lstat, so a link at the path gives false even when it leads to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    identity = identityOf(st);
    return true;
}

int64_t wallClockNs() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Wall time in nanoseconds since 1970, the same scale as identityOf's times, so the two can be
    // compared.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

MappedFile::MappedFile(const std::string& path) {
    // O_NONBLOCK so a FIFO at the path does not hang the open; it is then refused by the S_ISREG
    // check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        m_size = size_t(st.st_size);
        // An empty file cannot be mapped, so it counts as opened with no data and size 0.
        if (m_size == 0) {
            m_ok = true;
        } else {
            // A private read-only mapping stays valid after the descriptor is closed below.
            void* mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                m_data = mapped;
                m_ok = true;
            }
        }
    }
    ::close(fd);
    // On failure the object reports size 0 and holds no mapping.
    if (!m_ok) m_size = 0;
}

MappedFile::~MappedFile() {
    // Nothing is unmapped for an empty or failed file, whose m_data stays unset.
    if (m_data) ::munmap(m_data, m_size);
}

bool hasLinkBelow(const std::string& base, const std::string& relative) {
    std::string path = base;
    size_t start = 0;
    // Walks one component at a time so each prefix is checked with lstat; empty components, as in
    // "a//b", are skipped.
    while (start < relative.size()) {
        size_t end = relative.find(kPathSeparator, start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) {
            path = appendPath(path, relative.substr(start, end - start));
            struct stat st;
            // A missing component ends the walk: nothing below it can be a link either.
            if (::lstat(path.c_str(), &st) != 0) return false;  // nothing further exists
            if (S_ISLNK(st.st_mode)) return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

bool trustedOwner(uid_t owner) {
    // Root or the effective user, the only owners not counted as someone else.
    return owner == 0 || owner == ::geteuid();
}

// The password and group databases are walked with calls that share state.
std::mutex& accountDatabase() {
    static std::mutex m;
    return m;
}

// A group only the user is in: nobody else has it as primary group, and it
// lists no member but the user. Any other group may hold another user.
bool groupIsTheUsersAlone(gid_t gid) {
    const uid_t user = ::geteuid();
    // getpwent and getgrgid keep shared state inside the C library, so every walk of them holds
    // this lock.
    std::lock_guard<std::mutex> lock(accountDatabase());
    std::string userName;
    if (const passwd* pw = ::getpwuid(user)) userName = pw->pw_name;
    if (const group* g = ::getgrgid(gid)) {
        for (char** member = g->gr_mem; member && *member; ++member)
            if (userName.empty() || userName != *member) return false;
    }
    bool alone = true;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        // Another account whose primary group is gid makes it shared even though the group lists
        // no members.
        if (pw->pw_gid == gid && pw->pw_uid != user) {
            alone = false;
            break;
        }
    }
    ::endpwent();
    return alone;
}

// Why someone besides the user (and root) may write into the folder at path
// (its status in st): others' mode bits, a group that may hold another
// user, or an access list entry for another user or such a group. Empty
// when nobody may.
std::string othersWriteReason(const std::string& path, const struct stat& st) {
    // Write for others needs no further check: it is reported whatever the access list says.
    if (st.st_mode & S_IWOTH) return "every user may write into it";
    std::string groupWrites = "its group (gid " + std::to_string(st.st_gid) +
                              ") may write into it and may hold another user";
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl) {
        // No list to read (a file system without them): the mode bits say it all.
        if ((st.st_mode & S_IWGRP) && !groupIsTheUsersAlone(st.st_gid)) return groupWrites;
        return std::string();
    }
    // With a list, the mode's group bits are its mask, which bounds the
    // named entries and the owning group's: the entries themselves are read.
    bool maskAllowsWrite = true;
    struct Grant {
        acl_tag_t tag;
        unsigned id;
    };
    std::vector<Grant> writers;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0)
            continue;
        const bool write = ::acl_get_perm(permissions, ACL_WRITE) == 1;
        // User and other entries are not collected: the owner is checked by the caller, and
        // others' write was ruled out above.
        if (tag == ACL_MASK) {
            maskAllowsWrite = write;
        } else if (write && tag == ACL_GROUP_OBJ) {
            writers.push_back({tag, unsigned(st.st_gid)});
        } else if (write && (tag == ACL_USER || tag == ACL_GROUP)) {
            // uid_t and gid_t are both unsigned int here.
            void* qualifier = ::acl_get_qualifier(entry);
            if (!qualifier) {
                // Without the id the entry cannot be judged, so it is recorded as an id that no
                // trusted owner has.
                writers.push_back({tag, unsigned(-1)});  // unknown: counted as another's
                continue;
            }
            writers.push_back({tag, *static_cast<const unsigned*>(qualifier)});
            (void)::acl_free(qualifier);
        }
    }
    (void)::acl_free(acl);
    // A mask without write cancels write in every collected entry, so none of them matters.
    if (!maskAllowsWrite) return std::string();
    for (const Grant& g : writers) {
        if (g.tag == ACL_USER && !trustedOwner(uid_t(g.id)))
            return "its access list lets another user (uid " + std::to_string(g.id) +
                   ") write into it";
        if (g.tag == ACL_GROUP && !groupIsTheUsersAlone(gid_t(g.id)))
            return "its access list lets a group that may hold another user (gid " +
                   std::to_string(g.id) + ") write into it";
        if (g.tag == ACL_GROUP_OBJ && !groupIsTheUsersAlone(gid_t(g.id))) return groupWrites;
    }
    return std::string();
}

}  // namespace

std::string foreignFolderReason(const std::string& path) {
    struct stat st;
    // A missing folder gives no reason: it will be created later by this program.
    if (::stat(path.c_str(), &st) != 0) return std::string();  // made by us, later
    if (st.st_uid != ::geteuid())
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Owned by the user; what remains is whether anyone else may write into it.
    return othersWriteReason(path, st);
}

namespace {

std::string chainReason(const std::string& path, int depth) {
    // Each link followed adds one level; beyond 8 the path is rejected rather than followed
    // further.
    if (depth > 8) return path + ": too many links on the way";
    std::string prefix;
    bool stickyAbove = false;  // the folder above allows anyone to add entries
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // The first part, before the leading "/", stands for the root, so "/" is always checked
        // first.
        if (start == 0) {
            prefix = "/";
        } else if (!part.empty() && part != ".") {
            if (prefix != "/") prefix += '/';
            prefix += part;
        } else if (slash == std::string::npos) {
            break;
        } else {
            start = slash + 1;
            continue;
        }
        struct stat st;
        // A missing part gives no reason: it and all below it will be made by this program.
        if (::lstat(prefix.c_str(), &st) != 0) return std::string();  // made by us, later
        if (!trustedOwner(st.st_uid))
            return prefix + ": it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        // In a sticky folder others may add entries, so an entry there must be the user's or
        // root's, not merely someone's.
        if (stickyAbove && st.st_uid != ::geteuid() && st.st_uid != 0)
            return prefix + ": it is another user's entry of a shared folder";
        if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            // The link's target is checked as a chain of its own, then the walk goes on from the
            // resolved path.
            if (!::realpath(prefix.c_str(), resolved)) return std::string();
            if (std::string why = chainReason(resolved, depth + 1); !why.empty()) return why;
            prefix = resolved;
            if (::stat(prefix.c_str(), &st) != 0) return std::string();
        } else if (!S_ISDIR(st.st_mode)) {
            return prefix + ": it is not a folder";
        }
        stickyAbove = false;
        if (const std::string why = othersWriteReason(prefix, st); !why.empty()) {
            // A folder others can write into is accepted only when sticky: /tmp passes, and then
            // its entry below must be the user's own, as /tmp/vexa-abc owned by the user is.
            if (!(st.st_mode & S_ISVTX)) return std::string(prefix).append(": ").append(why);
            stickyAbove = true;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::string();
}

}  // namespace

std::string unsafeChainReason(const std::string& path) {
    // Only absolute paths can be walked from "/"; a relative one is reported at once.
    if (path.empty() || path[0] != '/') return path + ": not an absolute path";
    return chainReason(path, 0);
}

FolderPin::~FolderPin() {
    release();
}

bool FolderPin::pin(const std::string& path) {
    release();
    // The handle is the open folder itself; a link at the path is followed once, at pin time.
    handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return handle >= 0;
}

void FolderPin::release() {
    if (handle >= 0) ::close(handle);
    handle = -1;
}

bool FolderPin::leadsHere(const std::string& path) const {
    struct stat held, now;
    // True only while the path still reaches the held folder, compared by device and inode.
    return handle >= 0 && ::fstat(handle, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

bool FolderPin::holdsFile(const std::string& relative, const std::string& path) const {
    if (handle < 0) return false;
    struct stat inside, now;
    // Looked up inside the held folder without following a final link, then compared with what the
    // outside path names.
    const bool held = ::fstatat(handle, relative.c_str(), &inside, AT_SYMLINK_NOFOLLOW) == 0;
    const bool there = ::lstat(path.c_str(), &now) == 0;
    // Both absent counts as agreement: nothing has been swapped in at either name.
    if (!held && !there) return true;
    return held && there && S_ISREG(inside.st_mode) && inside.st_dev == now.st_dev &&
           inside.st_ino == now.st_ino;
}

bool FolderPin::rename(const std::string& fromRelative, const std::string& toRelative) const {
    // Both names are relative to the held folder, so the move cannot land elsewhere even if the
    // folder's path changed.
    return handle >= 0 && ::renameat(handle, fromRelative.c_str(), handle, toRelative.c_str()) == 0;
}

namespace {
// The parts of a relative path, "." and empty ones left out; false when one
// is "..", which could lead out of the folder.
bool splitRelative(const std::string& relative, std::vector<std::string>& parts) {
    size_t start = 0;
    // "<=" lets the part after a trailing separator be looked at: "a/./b/" gives {"a", "b"},
    // "a/../b" gives false.
    while (start <= relative.size()) {
        size_t end = relative.find(kPathSeparator, start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return true;
}
}  // namespace

int FolderPin::openFolderInside(const std::string& relative, bool make) const {
    std::vector<std::string> parts;
    if (handle < 0 || !splitRelative(relative, parts)) return -1;
    // A duplicate, so closing it on the way leaves the pin's own handle open.
    int at = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    for (const std::string& part : parts) {
        if (at < 0) return -1;
        // The mode is narrowed by the umask; a failed mkdir is ignored because the open below
        // decides.
        if (make) (void)::mkdirat(at, part.c_str(), 0777);  // an existing one is opened below
        // O_NOFOLLOW makes a link anywhere on the way end the walk with -1.
        const int next =
            ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    // The caller owns the returned descriptor; an empty relative path returns a copy of the held
    // folder.
    return at;
}

std::string pathForRecords(const std::string& path) {
    static const std::string kHeld = "/proc/self/fd/";
    // Only paths under /proc/self/fd/ are translated; any other is returned unchanged.
    if (path.compare(0, kHeld.size(), kHeld) != 0) return path;
    const size_t end = path.find(kPathSeparator, kHeld.size());
    const std::string entry = path.substr(0, end);
    char target[4096];
    const ssize_t n = ::readlink(entry.c_str(), target, sizeof target);
    // A target that is too long or not absolute, as for a pipe or socket, leaves the path as it
    // was.
    if (n <= 0 || size_t(n) >= sizeof target || target[0] != kPathSeparator) return path;
    // "/proc/self/fd/7/log.txt" with fd 7 leading to "/home/u/x" becomes "/home/u/x/log.txt".
    return std::string(target, size_t(n)) + (end == std::string::npos ? "" : path.substr(end));
}

std::string FolderPin::heldPath() const {
    if (handle < 0) return std::string();
    std::string path = "/proc/self/fd/" + std::to_string(handle);
    struct stat held, there;
    // The /proc name is returned only if it reaches the held folder; where /proc is missing the
    // result is "".
    if (::fstat(handle, &held) != 0 || ::stat(path.c_str(), &there) != 0 ||
        held.st_dev != there.st_dev || held.st_ino != there.st_ino)
        return std::string();
    return path;
}

int FolderPin::openForWriting(const std::string& relative, bool truncate, unsigned mode) const {
    const size_t slash = relative.rfind(kPathSeparator);
    // The last component is the file name; anything before it names folders that must already
    // exist.
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return -1;
    const int folder = openFolderInside(
        slash == std::string::npos ? std::string() : relative.substr(0, slash), false);
    if (folder < 0) return -1;
    // Non-blocking, so that a FIFO put in its place cannot hold the run.
    const int fd = ::openat(
        folder, name.c_str(),
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0),
        mode_t(mode));
    ::close(folder);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, 0);
    // The caller owns the descriptor and must close it.
    return fd;
}

bool FolderPin::writeFile(const std::string& relative, const std::string& bytes,
                          unsigned mode) const {
    const int fd = openForWriting(relative, true, mode);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            ok = false;
        else
            done += size_t(w);
    }
    // A failed write leaves the bytes already written in the file.
    return ::close(fd) == 0 && ok;
}

bool FolderPin::pinInside(const FolderPin& folder, const std::string& relative) {
    const int inside = folder.openFolderInside(relative, true);
    // The new folder is opened before the old handle is released, so a pin can move into a folder
    // below itself.
    release();
    handle = inside;
    return handle >= 0;
}

namespace {

// A regular file opened without following a link at the path; -1 otherwise.
// Non-blocking while it is opened, so that a FIFO cannot hold the run.
int openRegularNoFollow(const std::string& path, int flags) {
    // 0666 only when created, narrowed by the umask.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    (void)::fcntl(fd, F_SETFL, 0);
    return fd;
}

}  // namespace

bool openWithoutFollowing(std::filebuf& file, const std::string& path, std::ios::openmode mode) {
    const bool in = (mode & std::ios::in) != 0;
    const bool out = (mode & (std::ios::out | std::ios::app)) != 0;
    int flags = in && out ? O_RDWR : out ? O_WRONLY : O_RDONLY;
    // As filebuf::open: writing alone or truncating creates the file.
    if (out && (!in || (mode & (std::ios::trunc | std::ios::app)) != 0)) flags |= O_CREAT;
    const int fd = openRegularNoFollow(path, flags);
    if (fd < 0) return false;
    // The file opened above, whatever the path leads to by now.
    const bool opened = file.open("/proc/self/fd/" + std::to_string(fd), mode) != nullptr;
    ::close(fd);
    return opened;
}

std::FILE* createForWriting(const std::string& path) {
    const int fd = openRegularNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    // On success the FILE owns the descriptor; otherwise it is closed here.
    if (!file) ::close(fd);
    return file;
}

bool createFoldersBelow(const std::string& base, const std::string& relative) {
    FolderPin top, inside;
    // Both pins close their folders on return, so only the created folders remain.
    return top.pin(base) && inside.pinInside(top, relative);
}

void restrictCreationMask() {
    // umask can only be read by setting it, so 022 is set briefly; the result adds 022 to the
    // current mask: 002 becomes 022, 077 stays 077.
    const mode_t current = ::umask(022);
    ::umask(current | 022);
}

}  // namespace Vexa::platform

#include <dirent.h>

namespace Vexa::platform {

namespace {

// Removes everything inside the folder open as fd, and closes it: entries
// are opened and removed relative to it, so a link is removed, never
// followed, and a folder swapped in meanwhile loses nothing outside.
int emptyOpenFolder(int fd) {
    // fdopendir takes over fd, and closedir below closes it; when it fails fd is closed here.
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> names;
    // Names are gathered first so that removing entries does not disturb the listing.
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int at = ::dirfd(folder);
    int removed = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int inner =
                ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A subfolder is emptied through its own descriptor before it is removed; the count
            // includes everything inside it.
            if (inner >= 0) removed += emptyOpenFolder(inner);
            // A folder that could not be fully emptied stays and is not counted.
            if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        } else if (::unlinkat(at, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(folder);
    return removed;
}

}  // namespace

int emptyFolder(const std::string& folder) {
    // O_NOFOLLOW means a link at the folder's path opens nothing and removes nothing; the folder
    // itself is kept, and the count covers removed entries only.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? 0 : emptyOpenFolder(fd);
}

}  // namespace Vexa::platform
