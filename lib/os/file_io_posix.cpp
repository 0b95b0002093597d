#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "os/file_io.h"
#include "os/interruption.h"

namespace vorlax {

namespace {

void write_all(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    while (!data.empty()) {
        // A stop is seen between pieces, and after a write it cut short (EINTR).
        throw_if_interrupted();
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string_view text_line_end() {
    return "\n";
}

void write_fully(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    write_all(fd, data, path);
}

UniqueFd create_new_file(const std::string& path, bool readable) {
    UniqueFd fd(::open(path.c_str(),
                       (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw_system_error(path, errno);
    return fd;
}

void write_fully_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                    const std::string& path) {
    while (!data.empty()) {
        throw_if_interrupted();
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

void set_file_size(int fd, std::uint64_t size, const std::string& path) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw_system_error(path, errno);
}

FileStamp file_stamp(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_system_error(path, errno);
    return {static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void flush_to_disk(int fd, const std::string& path) {
    if (::fsync(fd) != 0) throw_system_error(path, errno);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
    // A hint: a failure here leaves the writing to the flush.
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)size;
#endif
}

unsigned permissions_of(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_system_error(path, errno);
    return static_cast<unsigned>(st.st_mode) & 0777U;
}

unsigned new_file_permissions() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644U & ~static_cast<unsigned>(mask);
}

void set_permissions(int fd, unsigned mode, const std::string& path) {
    if (::fchmod(fd, static_cast<mode_t>(mode & 0777U)) != 0) throw_system_error(path, errno);
}

OpenedFile open_regular_file(const std::string& path) {
    if (path.empty()) throw Error("No file name given");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw_system_error(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_system_error(path, errno);
    if (S_ISDIR(st.st_mode)) throw_system_error(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    // O_NONBLOCK only kept the open from blocking on a FIFO; reads are normal.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::size_t read_up_to(int fd, std::span<std::uint8_t> data, const std::string& path,
                       std::optional<std::uint64_t> offset) {
    std::size_t have = 0;
    while (have < data.size()) {
        // A stop is seen between pieces, and after a read it cut short (EINTR).
        throw_if_interrupted();
        const ssize_t n =
            offset ? ::pread(fd, data.data() + have, data.size() - have, static_cast<off_t>(*offset + have))
                   : ::read(fd, data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

bool names_nothing(const std::string& path) {
    struct stat st {};
    return path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string create_private_folder(const std::string& name_template) {
    // mkdtemp's 0700 is narrowed by the umask; its owner must be able to use it whatever the umask.
    const mode_t mask = ::umask(0077);
    std::string name = name_template;
    const bool made = ::mkdtemp(name.data()) != nullptr;
    const int err = errno;
    ::umask(mask);
    if (!made) throw_system_error(name_template, err);
    return name;
}

namespace {

// Locks `fd` for this run, waiting out a concurrent run's brief look at it.
void hold(int fd, const std::string& what) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) throw_system_error(what, errno);
        throw_if_interrupted();
    }
}

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// True when `path` still names the file open at `fd`: a run cleaning up
// leftovers may have removed a fresh entry before it was locked.
bool still_named(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && id_of(held) == id_of(named);
}

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder entry of `path` after a rename into it. The rename has
// happened: a folder that cannot be flushed only loses durability.
void sync_folder_of(const std::string& path) {
    const UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// A new temporary file beside `target`, named by the template that
// remove_leftovers_beside knows and held while it exists; its name goes to
// `temp`. Owner-only, as mkstemp makes it. Failures name `what`.
UniqueFd create_held_temp(const std::string& target, const std::string& what, std::string& temp) {
    for (;;) {
        temp = temp_template_beside(target, ".tmp");
        UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd) throw_system_error(what, errno);
        hold(fd.get(), what);
        if (still_named(fd.get(), temp)) return fd;
    }
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string base_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's rule for protected links: a link in a world-writable sticky
// folder is followed only when the user or the folder's owner owns it.
// `folder` is the one the link lies in, reached through no link.
bool link_trusted(const std::string& folder, const struct stat& link_stat) {
    struct stat st {};
    if (::lstat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
    const bool shared_sticky = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
    return !shared_sticky || link_stat.st_uid == ::geteuid() || link_stat.st_uid == st.st_uid;
}

// Follows links by the kernel's rule for protected links, which applies to
// every link of a path, and counts them against the kernel's own limit.
// Failures name the output as the user gave it.
class LinkWalk {
public:
    explicit LinkWalk(std::string output) : output_(std::move(output)) {}

    // `path` with each link of its folder part replaced by its target, so that
    // what is left of the folder part are real folders, "." and ".."; the
    // final name as it is. The rest stays as spelt from the first name that
    // is missing or cannot be looked into: writing reports it.
    std::string resolve_folders(const std::string& path) {
        std::string done;  // real folders, each followed by its '/'
        std::string rest = path;
        for (;;) {
            const std::string::size_type slash = rest.find('/');
            if (slash == std::string::npos) return done + rest;
            const std::string name = rest.substr(0, slash);
            rest.erase(0, slash + 1);
            const std::string here = done + name;
            struct stat st {};
            const bool plain = name.empty() || name == "." || name == "..";
            if (!plain && ::lstat(here.c_str(), &st) != 0) {
                std::string as_spelt = here;
                as_spelt += '/';
                as_spelt += rest;
                return as_spelt;
            }
            if (plain || !S_ISLNK(st.st_mode)) {
                done = here + '/';
                continue;
            }
            std::string target = follow(here, done, st);
            // An absolute target starts again at "/"; a relative one is read in the link's folder.
            if (target.front() == '/') done.clear();
            target += '/';
            rest.insert(0, target);
        }
    }

    // The target of the link `link` (found by lstat as `st`) in the real
    // folder `folder`, once it passes the trust rule.
    std::string follow(const std::string& link, const std::string& folder, struct stat& st) {
        for (;;) {
            if (++links_ > MOST_LINKS) throw_system_error(output_, ELOOP);
            if (!link_trusted(folder, st))
                throw Error(output_ +
                            ": a link in a shared sticky folder, owned by another user; not followed");
            // Links in /proc report no size.
            std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 4096)) + 1, '\0');
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
            if (n < 0) throw_system_error(output_, errno);
            if (n == 0) throw_system_error(output_, ENOENT);  // an empty link leads nowhere
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                return target;
            }
            // It grew meanwhile: read it again.
            if (::lstat(link.c_str(), &st) != 0) throw_system_error(output_, errno);
            if (!S_ISLNK(st.st_mode)) throw_system_error(output_, EINVAL);
        }
    }

private:
    static constexpr int MOST_LINKS = 40;  // the kernel's own limit on links in one lookup
    std::string output_;
    int links_ = 0;
};

// NOLINTBEGIN(misc-no-recursion): removing a folder goes as deep as the folder, which is the tool's own
// Calls `visit` with the name of each entry of the open folder `dir`, "." and
// ".." left out; a folder that cannot be listed has nothing to visit.
template <typename Visit>
void for_each_entry(int dir, Visit visit) {
    const int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): each listing is read by one thread only
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") visit(name);
    }
    ::closedir(entries);
}

// Removes everything inside the open folder `dir`, never following a link.
void remove_contents(int dir) {
    for_each_entry(dir, [dir](const std::string& name) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) remove_contents(sub.get());
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, name.c_str(), 0);
        }
    });
}
// NOLINTEND(misc-no-recursion)

// True when `name` is `prefix` followed by the six letters or digits that
// mkstemp and mkdtemp put in place of "XXXXXX".
bool made_from(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
    return true;
}

std::string prefix_of(const std::string& name_template) {
    return base_of(name_template.substr(0, name_template.size() - 6));
}

}  // namespace

HeldFolder create_held_folder(const std::string& name_template) {
    for (;;) {
        std::string name = create_private_folder(name_template);
        UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            const int open_err = errno;
            ::rmdir(name.c_str());
            throw_system_error(name, open_err);
        }
        hold(fd.get(), name);
        if (still_named(fd.get(), name)) return {std::move(name), std::move(fd)};
    }
}

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

void check_replaceable(const std::string& path) {
    if (is_directory(path)) throw_system_error(path, EISDIR);
    struct stat st {};
    // Through links: /dev/stdout is a link to a terminal, a pipe or a file.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw Error(path + ": not a regular file");
}

std::string output_target(const std::string& path) {
    check_replaceable(path);
    return resolve_links(path);
}

std::string resolve_links(const std::string& path) {
    LinkWalk walk(path);
    std::string current = walk.resolve_folders(path);
    for (;;) {
        struct stat st {};
        // Nothing there, or a path the system cannot look into: writing reports it.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        const std::string::size_type slash = current.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : current.substr(0, slash + 1);
        std::string target = walk.follow(current, folder, st);
        if (target.front() != '/') target.insert(0, folder);
        current = walk.resolve_folders(target);
    }
}

void remove_leftovers_beside(const std::string& path) {
    const std::string prefixes[] = {prefix_of(temp_template_beside(path, ".tmp")),
                                    prefix_of(temp_template_beside(path, ".work-"))};
    const UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;  // writing the output reports why
    for_each_entry(dir.get(), [&](const std::string& name) {
        const bool temp_file = made_from(name, prefixes[0]);
        if (!temp_file && !made_from(name, prefixes[1])) return;
        const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) return;
        if (temp_file ? !S_ISREG(held.st_mode) : !S_ISDIR(held.st_mode)) return;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a live run's
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            id_of(named) != id_of(held))
            return;
        if (temp_file) {
            ::unlinkat(dir.get(), name.c_str(), 0);
        } else {
            remove_contents(fd.get());
            ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
        }
    });
}

namespace {

// Moves `temp` to `target` as the options allow; false when a file there may
// not be replaced. Failures name the output as the user gave it, `path`.
bool move_into_place(const std::string& temp, const std::string& target, const std::string& path,
                     const WriteOptions& options) {
    Replacing replacing = options.replacing;
    if (replacing == Replacing::agreed_file) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) throw_system_error(path, errno);
            replacing = Replacing::nothing;
        } else if (!options.agreed || id_of(st) != *options.agreed) {
            return false;
        } else {
            replacing = Replacing::anything;
        }
    }
    if (replacing == Replacing::anything) {
        if (::rename(temp.c_str(), target.c_str()) != 0) throw_system_error(path, errno);
        return true;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw_system_error(path, errno);
    // A file system without the no-replace rename: a new hard link never replaces either.
    if (::link(temp.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_system_error(path, errno);
    }
    ::unlink(temp.c_str());
    return true;
}

}  // namespace

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> data,
                       const WriteOptions& options) {
    if (path.empty()) throw Error("No output file name given");
    const std::string target = output_target(path);
    remove_leftovers_beside(target);
    const bool durable = !in_scratch_folder(target);

    std::string temp;
    UniqueFd fd = create_held_temp(target, path, temp);
    try {
        // Owner-only from the start; widened afterwards only when asked.
        if (options.access == FileAccess::everyone_reads && ::fchmod(fd.get(), 0644 & ~current_umask()) != 0)
            throw_system_error(path, errno);
        write_all(fd.get(), data, path);
        if (durable && ::fsync(fd.get()) != 0) throw_system_error(path, errno);
        if (options.read_back) {
            options.read_back->assign(data.size(), 0);
            options.read_back->resize(read_up_to(fd.get(), *options.read_back, path, 0));
        }
        // The last moment at which a stop leaves the old file in place.
        throw_if_interrupted();
        // The descriptor stays open, and the file held, until it has its name.
        if (!move_into_place(temp, target, path, options)) {
            throw Error(path +
                        (options.replacing == Replacing::nothing
                             ? ": a file is there now; it was not replaced"
                             : ": another file is there now than the one agreed to replace; it was not "
                               "replaced"));
        }
    } catch (...) {
        fd.reset();
        ::unlink(temp.c_str());
        throw;
    }
    if (durable) sync_folder_of(target);
}

PendingFile::PendingFile(const std::string& path, const std::string& what) : path_(path) {
    fd_ = create_held_temp(path, what, temp_);
    // As open(2) with mode 0666 would create it.
    if (::fchmod(fd_.get(), 0666 & ~current_umask()) != 0) {
        const int err = errno;
        fd_.reset();
        ::unlink(temp_.c_str());
        throw_system_error(what, err);
    }
}

PendingFile::~PendingFile() {
    if (!fd_) return;
    fd_.reset();
    ::unlink(temp_.c_str());
}

void PendingFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data,
                           const std::string& what) {
    while (!data.empty()) {
        throw_if_interrupted();
        const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(what, errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    writeback_.written_to(fd_.get(), offset);
}

void PendingFile::commit(const std::string& what) {
    // Held until it has its name, so no cleaning run takes it for a leftover.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw_system_error(what, errno);
    fd_.reset();
}

void PendingFile::commit_durably(const std::string& what) {
    if (::fsync(fd_.get()) != 0) throw_system_error(what, errno);
    // The last moment at which a stop leaves the older file in place.
    throw_if_interrupted();
    commit(what);
    sync_folder_of(path_);
}

void replace_file(const std::string& written, const std::string& path) {
    {
        UniqueFd fd(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0) throw_system_error(path, errno);
    }
    // The last moment at which a stop leaves the older file in place.
    throw_if_interrupted();
    if (::rename(written.c_str(), path.c_str()) != 0) throw_system_error(path, errno);
    sync_folder_of(path);
}

}  // namespace vorlax
