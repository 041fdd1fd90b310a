// The temporary folder's clean-up on POSIX systems, through folder descriptors.
#include "actions/temp_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <cerrno>
#include <chrono>
#include <vector>

#include "actions/operations.h"
#include "common/known_folders.h"

namespace kf::actions {

namespace {

constexpr int kMaxLevel = 8;

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Unpacked files keep the modification time of the archive, so the change time (when the
// file arrived here) counts too.
struct timespec age_of(const struct stat& st) {
    return before(st.st_mtim, st.st_ctim) ? st.st_ctim : st.st_mtim;
}

struct Folder {
    int parent = -1;  // index into the folder table; -1 for the temporary folder itself
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    int level = 0;
    bool old = false;
    bool owned = false;
};

class Walk {
public:
    explicit Walk(const TempCleanupOptions& o) : opt_(o) {}

    TempCleanupCounts run() {
        int root = ::open(opt_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return counts_;
        struct stat st {};
        if (::fstat(root, &st) != 0) {
            ::close(root);
            return counts_;
        }
        ::close(root);
        root_dev_ = st.st_dev;
        folders_.push_back(Folder{-1, "", st.st_dev, st.st_ino, 0, false, false});

        std::vector<int> stack{0};
        std::vector<int> to_remove;
        while (!stack.empty()) {
            int idx = stack.back();
            stack.pop_back();
            list_folder(idx, stack, to_remove);
        }

        std::stable_sort(to_remove.begin(), to_remove.end(),
                         [&](int a, int b) { return folders_[a].level > folders_[b].level; });
        for (int idx : to_remove) remove_folder(idx);
        return counts_;
    }

private:
    // Opens a folder of the table by walking down from the temporary folder one name at a
    // time, never through a link, and only when it is still the folder that was seen.
    int open_folder(int idx) {
        const Folder& f = folders_[idx];
        int fd;
        if (f.parent < 0) {
            fd = ::open(opt_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            int parent = open_folder(f.parent);
            if (parent < 0) return -1;
            fd = ::openat(parent, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(parent);
        }
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void list_folder(int idx, std::vector<int>& stack, std::vector<int>& to_remove) {
        int fd = open_folder(idx);
        if (fd < 0) return;
        int list_fd = ::dup(fd);
        DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
        if (!dir) {
            if (list_fd >= 0) ::close(list_fd);
            ::close(fd);
            return;
        }
        const int level = folders_[idx].level;
        const uid_t me = ::geteuid();
        while (struct dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != root_dev_ || level >= kMaxLevel) continue;
                folders_.push_back(Folder{idx, name, st.st_dev, st.st_ino, level + 1, before(age_of(st), opt_.cutoff),
                                          st.st_uid == me});
                int child = static_cast<int>(folders_.size() - 1);
                stack.push_back(child);
                to_remove.push_back(child);
                continue;
            }
            // Sockets, pipes and devices belong to running programs; other people's files are theirs.
            if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
            if (!before(age_of(st), opt_.cutoff)) continue;
            switch (remove_unless_open(fd, name, st)) {
                case Removal::Removed:
                    counts_.files_removed += 1;
                    counts_.bytes_freed += static_cast<std::uint64_t>(st.st_size);
                    break;
                case Removal::InUse: counts_.in_use += 1; break;
                case Removal::Gone: break;
            }
        }
        ::closedir(dir);
        ::close(fd);
    }

    enum class Removal { Removed, InUse, Gone };

    Removal unlink_one(int dirfd, const std::string& name) {
        int rc = opt_.remove_file ? opt_.remove_file(dirfd, name.c_str()) : ::unlinkat(dirfd, name.c_str(), 0);
        if (rc == 0) return Removal::Removed;
        return errno == ENOENT ? Removal::Gone : Removal::InUse;
    }

    // Removes the file only when no program has it open. A write lease is granted only while
    // nobody else holds the file open (for reading, writing, running or through a mapping),
    // and while it is held any program that opens the file waits until it is released: so the
    // check and the removal cannot be split by an open. Where the file system grants no
    // leases, the open files of this person's processes are read from /proc instead.
    Removal remove_unless_open(int dirfd, const std::string& name, const struct stat& seen) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return Removal::Gone;
            return open_by_someone(seen) ? Removal::InUse : unlink_one(dirfd, name);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
            ::close(fd);
            return Removal::Gone;  // replaced since it was looked at: not the file that was judged
        }
        // A lease break is announced by a signal (SIGIO by default, which would end this
        // program); one whose default is to be ignored is asked for instead.
        ::fcntl(fd, F_SETSIG, SIGURG);
        Removal result;
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
            struct stat now {};
            if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
                now.st_ino != st.st_ino)
                result = Removal::Gone;
            else result = unlink_one(dirfd, name);
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        } else if (errno == EAGAIN || errno == EBUSY) {
            result = Removal::InUse;
        } else {
            result = open_by_someone(st) ? Removal::InUse : unlink_one(dirfd, name);
        }
        ::close(fd);
        return result;
    }

    bool open_by_someone(const struct stat& st) {
        if (!open_files_) open_files_ = temp_detail::files_open_by_this_user();
        return open_files_->count({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) > 0;
    }

    // Only an empty folder that was already old before this clean-up began: a program may
    // have just made a working folder it has not filled yet.
    void remove_folder(int idx) {
        const Folder& f = folders_[idx];
        if (!f.old || !f.owned) return;
        int parent = open_folder(f.parent);
        if (parent < 0) return;
        struct stat st {};
        if (::fstatat(parent, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == f.dev && st.st_ino == f.ino)
            (void)::unlinkat(parent, f.name.c_str(), AT_REMOVEDIR);
        ::close(parent);
    }

    const TempCleanupOptions& opt_;
    std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>> open_files_;  // read once, when needed
    dev_t root_dev_ = 0;
    std::vector<Folder> folders_;
    TempCleanupCounts counts_;
};

}  // namespace

namespace temp_detail {

std::set<std::pair<std::uint64_t, std::uint64_t>> files_open_by_this_user() {
    std::set<std::pair<std::uint64_t, std::uint64_t>> files;
    const uid_t me = ::geteuid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return files;
    while (struct dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat owner {};
        if (::stat(("/proc/" + pid).c_str(), &owner) != 0 || owner.st_uid != me) continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;
        while (struct dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            // stat follows the descriptor's link to the open file itself.
            if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                files.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return files;
}

}  // namespace temp_detail

TempCleanupCounts clean_temp_folder(const TempCleanupOptions& options) { return Walk(options).run(); }

}  // namespace kf::actions
