#pragma once
// File-system and process-identity services the core relies on.
// Paths are narrow byte strings (UTF-8 on Linux); folders are joined with
// kPathSeparator.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace Vexa::platform {

constexpr char kPathSeparator = '/';
// What the file operations below put beside a file while they replace it:
// copyFileReplacing's temporary copy (followed by six random characters)
// and replaceFileWhole's new file.
inline constexpr const char* kCopySuffix = ".vexa-copy";
inline constexpr const char* kReplacingSuffix = ".new";
// Windows: what copyFileReplacing and FolderPin::rename rename a target in
// use to (followed by "-" and six random characters) to make room for the
// new file; removeTemporaryCopies removes it once nothing runs it.
inline constexpr const char* kAsideSuffix = ".vexa-old";

// Remembers the process's arguments; main() calls it once, first.
void setProcessArguments(int argc, char** argv);

// Full path of the running program file.
std::string modulePath();

// The arguments after the program name, joined by single blanks.
std::string commandLine();

// True when something exists at the path (file or folder).
bool pathExists(const std::string& path);

// True for an existing folder (links followed).
bool isDirectory(const std::string& path);

// True for an existing regular file (links followed).
bool isRegularFile(const std::string& path);

// Deletes a file (not a folder). True when it was deleted.
bool deleteFile(const std::string& path);

// Renames in place, replacing an existing target file. True on success.
[[nodiscard]] bool moveFile(const std::string& from, const std::string& to);

// Creates one folder (not its parents) with default permissions.
// True when it was created.
[[nodiscard]] bool createDirectory(const std::string& path);

// Creates the folder and whatever parents it lacks. True when a folder is
// there afterwards; otherwise the reason goes into `error` when given.
[[nodiscard]] bool createDirectories(const std::string& path, std::string* error = nullptr);

// Removes the folder when it is empty; false otherwise.
bool removeEmptyFolder(const std::string& path);

// Makes a new folder only the user can enter (mode 0700, a fresh random
// name) under the user's runtime folder ($XDG_RUNTIME_DIR), else the
// temporary folder ($TMPDIR, else /tmp). Its path, or empty when none could
// be made.
std::string makePrivateFolder();

// The path without its last component; empty when it has only one.
std::string parentFolder(const std::string& path);

// True only when nothing is at the path; false when it exists or cannot
// be looked at (no permission, say).
bool pathMissing(const std::string& path);

// Cuts the regular file at the path (a link there is not followed) to zero
// bytes.
[[nodiscard]] bool truncateFile(const std::string& path);

// True when the path ends in "/" or "\": folders typed or stored in the
// Windows form count as ending in a separator too.
bool endsWithSeparator(const std::string& path);

// The name inside the folder: a "/" goes between them unless the folder
// already ends in a separator ("/" or "\").
std::string inFolder(const std::string& folder, const std::string& name);

// Joins a folder and a relative path with exactly one separator between
// them; an empty side yields the other unchanged.
std::string appendPath(const std::string& folder, const std::string& relative);

// Absolute form of a path: a leading "~" is the home folder, a relative
// path is taken from the current directory. Nothing is resolved on disk.
std::string absolutePath(const std::string& path);

// The user's home folder ($HOME, else the password database).
std::string homeDirectory();

// The program's own state folder of this user ($XDG_STATE_HOME/vexa, else
// ~/.local/state/vexa; a relative $XDG_STATE_HOME is ignored), made (mode
// 0700) when missing. Logs and what a run leaves for the next live there.
// Empty when it cannot be made.
std::string userStateFolder();

}  // namespace Vexa::platform

namespace Vexa::platform {

// Gives a file the execute permissions the process's file-creation mask
// allows. False when the permissions cannot be changed.
[[nodiscard]] bool makeExecutable(const std::string& path);

// True when the file starts like a program: an ELF header or "#!".
bool looksExecutable(const std::string& path);

}  // namespace Vexa::platform

namespace Vexa::platform {

// Copies a file over its target without ever leaving a half-written target:
// the bytes go to a temporary name beside it, which is then renamed into
// place (this also replaces a program that is running). Permission bits are
// kept. False when anything fails (the target is then unchanged).
[[nodiscard]] bool copyFileReplacing(const std::string& from, const std::string& to);

// The first half of copyFileReplacing: the bytes and permission bits of
// `from` in a new file beside `to` ("<to>.vexa-copy-XXXXXX", created
// exclusively). Its path, or empty when anything failed (nothing is left
// then). Renaming it over `to` is the caller's.
[[nodiscard]] std::string copyBeside(const std::string& from, const std::string& to);

// Whether a file name is one of copyBeside's temporary copies.
bool isTemporaryCopyName(const std::string& name);

// Removes every temporary copy (regular files only, links not followed)
// under root, as an interrupted copy leaves them. How many were removed.
int removeTemporaryCopies(const std::string& root);

// Whether the filesystem of folder has room for `bytes` more (true when it
// does not tell).
bool hasFreeSpaceFor(const std::string& folder, uint64_t bytes);

// Creates a new file with the bytes and mode (then masked by the creation
// mask): nothing at the path is followed or replaced. False when anything
// is there or the file cannot be written (a half-written file is removed).
[[nodiscard]] bool createNewFile(const std::string& path, const std::string& bytes, unsigned mode);

// Replaces the file at path whole: the bytes go to a new file "<path>.new"
// (created exclusively, never through a link), which is then renamed over
// path, so a reader sees the old or the new file, never a half-written one.
// False when anything fails (the old file then stays).
[[nodiscard]] bool replaceFileWhole(const std::string& path, const std::string& bytes,
                                    unsigned mode);

// Reads a regular file in chunks, handing each to sink (which may stop the
// reading by returning false). A link at the path is not followed and a
// FIFO or device is never opened for reading. False when the path is no
// regular file, cannot be read, or sink stopped.
bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink);

// What tells one state of a file from another without reading it: which
// file it is, its size, and when its bytes and its metadata last changed
// (the change time cannot be set back by the file's owner). Times are
// nanoseconds of the real clock.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
};

// readRegularFile that also tells the identity of the file it opened, as it
// was before the first byte was read.
bool readRegularFile(const std::string& path,
                     const std::function<bool(const char* data, size_t size)>& sink,
                     FileIdentity& opened);

// The identity of a regular file (a link at the path is not followed).
// False when the path is no regular file.
bool regularFileIdentity(const std::string& path, FileIdentity& identity);

// Nanoseconds of the real clock, as file times count them.
int64_t wallClockNs();

// A regular file's bytes mapped read-only (a link at the path is not
// followed): the kernel pages them in as they are read, so a large file
// costs no memory of its own. Empty files map to no bytes.
class MappedFile {
public:
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return m_ok; }
    const char* data() const { return static_cast<const char*>(m_data); }
    size_t size() const { return m_size; }

private:
    void* m_data = nullptr;
    size_t m_size = 0;
    bool m_ok = false;
};

// True when some existing part of relative below base (the last one too)
// is a symbolic link: writing there could land outside base.
bool hasLinkBelow(const std::string& base, const std::string& relative);

// Empty when a folder the program works in is the user's own: owned by the
// user and writable by nobody else, by its mode or its access list (a
// group only the user is in may write, as a personal group does: no other
// user has it as primary group and it lists no other member). Otherwise why
// not, in English.
std::string foreignFolderReason(const std::string& path);

// Empty when nobody but the user (and root) can change what an absolute
// path leads to: every existing folder from the root down to it is owned by
// root or the user and writable by nobody else (as foreignFolderReason
// judges writers), except a sticky folder (the
// system's temporary folder), whose entry on the way must then be the
// user's; a link on the way must be root's or the user's and lead to a
// folder that passes the same check. Parts not made yet are not judged.
// Otherwise the folder that failed and why, in English.
std::string unsafeChainReason(const std::string& path);

// A folder held open from the moment it was checked. Whatever a path leads
// to later, the pin still means the checked folder: the last steps compare
// the path with it and rename within it, so a folder swapped in after the
// check receives nothing and starts nothing.
// The path as a record or a person should read it: a held folder's own
// entry (FolderPin::heldPath) at its start is replaced by where that folder
// is now, so that what one run records still names the file for the next.
std::string pathForRecords(const std::string& path);

class FolderPin {
public:
    FolderPin() = default;
    ~FolderPin();
    FolderPin(const FolderPin&) = delete;
    FolderPin& operator=(const FolderPin&) = delete;

    // Holds the folder the path leads to now; false when it is no folder.
    bool pin(const std::string& path);
    void release();
    bool pinned() const { return handle >= 0; }
    // Whether the path still leads to the pinned folder.
    bool leadsHere(const std::string& path) const;
    // Whether `relative` inside the pinned folder is a regular file (no
    // link) and the same file the absolute path leads to, or neither is there.
    bool holdsFile(const std::string& relative, const std::string& path) const;
    // Renames within the pinned folder (paths relative to it).
    [[nodiscard]] bool rename(const std::string& fromRelative, const std::string& toRelative) const;

    // The pinned folder as a path through this process's own handle of it
    // ("/proc/self/fd/N"): a path below it resolves from the pinned folder,
    // whatever the checked path leads to by then. Empty when not pinned or
    // the system offers no such path.
    std::string heldPath() const;
    // Opens `relative` inside the pinned folder for writing (created with
    // `mode` when missing, cut to nothing when `truncate`), one part at a
    // time without following a link anywhere on the way. A descriptor the
    // caller closes, or -1.
    [[nodiscard]] int openForWriting(const std::string& relative, bool truncate,
                                     unsigned mode) const;
    // Writes the file whole through openForWriting. False when anything fails.
    [[nodiscard]] bool writeFile(const std::string& relative, const std::string& bytes,
                                 unsigned mode) const;
    // Holds the folder `relative` inside another pinned folder, making it
    // (and the folders on the way) when missing, never through a link.
    bool pinInside(const FolderPin& folder, const std::string& relative);

private:
    // The folder `relative` names inside the pinned one (made when `make`),
    // opened without following links; -1 when there is none.
    int openFolderInside(const std::string& relative, bool make) const;

    int handle = -1;
};

// Opens a regular file as std::filebuf::open would with `mode`, except
// that a link at the path is never followed and nothing but a regular file
// is opened: a link planted where a download writes leads nowhere.
bool openWithoutFollowing(std::filebuf& file, const std::string& path, std::ios::openmode mode);

// fopen(path, "wb") that never follows a link at the path and opens only a
// regular file. Null when it cannot.
std::FILE* createForWriting(const std::string& path);

// Makes the folders of `relative` below the folder base, one at a time
// (mkdirat, then openat without following), so that a link put on the way,
// even between a check and the making, is never followed. True when all
// of them are folders afterwards.
bool createFoldersBelow(const std::string& base, const std::string& relative);

// Adds group and others' write permission to the process's file-creation
// mask, so nothing the program creates is writable by others whatever mask
// it was started with. Call once at start, before any thread.
void restrictCreationMask();

// Takes an exclusive lock on a lock file (created when missing, readable by
// its owner only, never through a link) that lasts until releaseLock or the
// end of the process. Returns a handle >= 0, or -1 when another process
// holds it or the file cannot be opened.
[[nodiscard]] int acquireLock(const std::string& path);
void releaseLock(int handle);
// Removes the lock file, then releases the lock: for a folder that is to
// be left as it was found.
void releaseAndRemoveLock(int handle, const std::string& path);

}  // namespace Vexa::platform

namespace Vexa::platform {

// Removes everything inside a folder (itself a folder, not a link to one)
// and keeps the folder: links inside are removed, never followed. How many
// entries were removed.
int emptyFolder(const std::string& folder);

}  // namespace Vexa::platform
