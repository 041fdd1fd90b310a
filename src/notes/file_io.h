#pragma once
// The notes' own files: the transcriber's downloads and unpacked files, and the short-lived
// WAV pieces. Each platform's file (linux/, windows/) opens them with its own calls; what they
// share is that a link at the path is never followed, and that bytes go in and out unchanged.
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace kf::notes {

// Who may use a file the notes write. On Windows files inherit the profile folder's access,
// so only the program's own files differ there: nothing is marked executable.
enum class FileUse {
    Private,  // this user only (audio)
    Shared,   // readable by others (downloads)
    Program,  // run from where it is (the transcriber and its libraries)
};

// A file being written from the start. Failures carry the system's text.
class OutputFile {
public:
    // Creates `path`, or empties the file already there; a link at `path` is refused.
    static Result<OutputFile> create(const std::filesystem::path& path, FileUse use);

    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    ~OutputFile();  // closes without a word; close() to learn whether the data reached the file

    Result<void> write(std::string_view data);
    Result<void> close();

    struct Handle;

private:
    explicit OutputFile(std::unique_ptr<Handle> h);
    std::unique_ptr<Handle> h_;
};

// A file opened for reading as a C runtime descriptor (what the archive reader takes).
class InputFd {
public:
    static Result<InputFd> open(const std::filesystem::path& path);
    InputFd(InputFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InputFd& operator=(InputFd&&) = delete;
    ~InputFd();
    int fd() const { return fd_; }

private:
    explicit InputFd(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A WAV piece the transcriber reads by path while this object lives; the audio is gone from
// the disk once it is destroyed, and never outlives the program however it ends. On Linux the
// file's name is removed the moment it is created, before any audio is in it: the transcriber
// opens it through this process's descriptor (/proc/<pid>/fd/<n>), and the kernel frees it with
// the last descriptor, also when the program is killed. On Windows it is a named private file,
// removed when this object goes (and by the next start's clean-up after a kill).
class PieceFile {
public:
    // `path` names the piece (the name shows in the descriptor's link on Linux); `bytes` is
    // the whole file. Failures carry the system's text, and nothing is left behind.
    static Result<PieceFile> write(const std::filesystem::path& path, std::string_view bytes);

    PieceFile(PieceFile&&) noexcept;
    PieceFile& operator=(PieceFile&&) noexcept;
    ~PieceFile();

    // What the transcriber is given to open.
    const std::string& reader_path() const { return reader_path_; }

    struct Handle;

private:
    PieceFile(std::unique_ptr<Handle> h, std::string reader_path);
    std::unique_ptr<Handle> h_;
    std::string reader_path_;
};

// Moves `from` over `to`, replacing what is there.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file; one that is not there counts as removed.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace kf::notes
