#include "notes/install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "notes/commands.h"
#include "notes/file_io.h"

namespace kf::notes {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 95;
    double v = static_cast<double>(done) / static_cast<double>(total) * 95.0;
    if (!(v > 0)) return 0;
    if (v >= 95.0) return 95;
    return static_cast<std::uint8_t>(std::floor(v));
}

std::uint32_t le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// `at` bytes into the file, `n` of them; false when the file is shorter.
bool read_at(std::ifstream& in, std::uint64_t at, std::vector<unsigned char>& out) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return in.gcount() == static_cast<std::streamsize>(out.size());
}

// The parts of a ZIP archive the check below reads; numbers are little-endian.
// The end record closes the archive: its signature, the entry count, and where the central
// directory lies and how long it is. A comment of up to 65535 bytes may follow it.
constexpr std::uint32_t kEndRecordSignature = 0x06054b50u;
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kMaxCommentSize = 65535;
constexpr std::size_t kEndEntryCountAt = 10;       // 2 bytes
constexpr std::size_t kEndDirectorySizeAt = 12;    // 4 bytes
constexpr std::size_t kEndDirectoryOffsetAt = 16;  // 4 bytes
// ZIP64 archives put these in the end record's fields and the real values elsewhere.
constexpr std::uint32_t kZip64EntryCount = 0xFFFF;
constexpr std::uint32_t kZip64Field = 0xFFFFFFFFu;
// One entry of the central directory: fixed fields, then its name, extra field and comment.
constexpr std::uint32_t kDirectoryEntrySignature = 0x02014b50u;
constexpr std::uint64_t kDirectoryEntrySize = 46;
constexpr std::size_t kEntryNameLengthAt = 28;     // 2 bytes
constexpr std::size_t kEntryExtraLengthAt = 30;    // 2 bytes
constexpr std::size_t kEntryCommentLengthAt = 32;  // 2 bytes

struct EndRecord {
    std::uint64_t at;  // where it starts in the file
    std::uint32_t entries;
    std::uint32_t directory_size;
    std::uint32_t directory_offset;
};

// The end record nearest the end of the file, where a reader looks for it; nothing when
// the file's tail holds none.
std::optional<EndRecord> find_end_record(std::ifstream& in, std::uint64_t size) {
    if (size < kEndRecordSize) return std::nullopt;
    const std::uint64_t tail_len = std::min<std::uint64_t>(size, kEndRecordSize + kMaxCommentSize);
    std::vector<unsigned char> tail(tail_len);
    if (!read_at(in, size - tail_len, tail)) return std::nullopt;
    for (std::uint64_t i = tail_len - kEndRecordSize + 1; i-- > 0;) {
        const unsigned char* e = tail.data() + i;
        if (le(e, 4) != kEndRecordSignature) continue;
        return EndRecord{size - tail_len + i, le(e + kEndEntryCountAt, 2), le(e + kEndDirectorySizeAt, 4),
                         le(e + kEndDirectoryOffsetAt, 4)};
    }
    return std::nullopt;
}

// Whether `entries` whole entries follow one another from the start of the directory `cd`.
bool directory_entries_whole(const std::vector<unsigned char>& cd, std::uint32_t entries) {
    std::uint64_t at = 0;
    for (std::uint32_t n = 0; n < entries; ++n) {
        if (at + kDirectoryEntrySize > cd.size() || le(cd.data() + at, 4) != kDirectoryEntrySignature) return false;
        const unsigned char* e = cd.data() + at;
        at += kDirectoryEntrySize + std::uint64_t{le(e + kEntryNameLengthAt, 2)} + le(e + kEntryExtraLengthAt, 2) +
              le(e + kEntryCommentLengthAt, 2);
        if (at > cd.size()) return false;
    }
    return true;
}

// Whether the package's end record and central directory are whole. Asked only after the
// archive reader failed on its first entry, to tell an archive that cannot be opened at all
// from one whose first entry is damaged; it never turns a failure into a success. Data put
// in front of the archive (as self-extracting packages do) is allowed for, as the reader
// does: the directory is taken to end where the end record starts.
bool central_directory_whole(const fs::path& package) {
    std::ifstream in(package, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const auto end = in.tellg();
    if (end < 0) return false;
    auto record = find_end_record(in, static_cast<std::uint64_t>(end));
    if (!record) return false;
    // ZIP64 keeps the real values elsewhere; leave the judgement to the reader's text.
    if (record->entries == kZip64EntryCount || record->directory_size == kZip64Field ||
        record->directory_offset == kZip64Field)
        return true;
    if (record->directory_size > record->at) return false;
    std::vector<unsigned char> cd(record->directory_size);
    if (!cd.empty() && !read_at(in, record->at - record->directory_size, cd)) return false;
    return directory_entries_whole(cd, record->entries);
}

}  // namespace

std::string download_answered(long status) { return "The download answered " + std::to_string(status) + "."; }

Result<std::string> sha256_file(const fs::path& path) {
    std::string error;
    auto hex = sha256_file_hex(path, &error);
    if (!hex) return fail(std::move(error));
    return std::move(*hex);
}

fs::path partial_path(const fs::path& dest) {
    fs::path p = dest;
    p.replace_extension("part");
    return p;
}

Result<void> download_verified(Notes& notes, const fs::path& dest, std::uint64_t before, std::uint64_t total,
                               const DownloadSpec& spec, std::chrono::milliseconds timeout) {
    if (path_exists(dest)) {
        auto d = sha256_file(dest);
        if (d && *d == spec.sha256) return {};
    }
    const fs::path part = partial_path(dest);

    // The part file is created with the first block of the body, so nothing is left behind
    // when no reply comes at all.
    std::optional<OutputFile> file;
    std::optional<std::string> write_error;
    bool too_large = false;
    std::uint64_t received = 0;
    const std::uint64_t limit = spec.size > UINT64_MAX - kDownloadSlack ? UINT64_MAX : spec.size + kDownloadSlack;
    auto open_part = [&]() -> bool {
        auto opened = OutputFile::create(part, FileUse::Shared);
        if (!opened) {
            write_error = opened.error();
            return false;
        }
        file.emplace(std::move(*opened));
        return true;
    };
    auto sink = [&](const char* data, size_t len) -> bool {
        if (!file && !open_part()) return false;
        if (auto written = file->write(std::string_view(data, len)); !written) {
            write_error = written.error();
            return false;
        }
        received += len;
        if (received > limit) {
            too_large = true;
            return false;
        }
        std::uint8_t pct = progress_percent(before > UINT64_MAX - received ? UINT64_MAX : before + received, total);
        std::lock_guard lk(notes.mu);
        notes.progress = pct;
        return true;
    };

    HttpResponse res = notes.client().download(spec.url, sink, {}, timeout, /*follow_redirects=*/true);
    const bool status_ok = res.status >= 200 && res.status <= 299;

    if (too_large) {
        file.reset();
        remove_quietly(part);
        return fail(kDownloadTooLarge);
    }
    if (write_error) return fail(*write_error);
    if (res.error == HttpError::TooManyRedirects) {
        file.reset();
        remove_quietly(part);
        return fail(kDownloadTooManyRedirects);
    }
    // Only a 2xx body reaches the part file: a refused reply, however large its error page,
    // is reported by its status alone.
    if (res.status != 0 && !(res.status >= 300 && res.status <= 399) && !status_ok) {
        file.reset();
        remove_quietly(part);
        return fail(download_answered(res.status));
    }
    if (!res.transport_ok()) {
        if (res.status == 0 || (res.status >= 300 && res.status <= 399)) {
            file.reset();
            if (received == 0) remove_quietly(part);
            return fail(kDownloadNoReply);
        }
        return fail(kDownloadInterrupted);  // the part file stays
    }
    if (!status_ok) {
        file.reset();
        remove_quietly(part);
        return fail(download_answered(res.status));
    }
    if (!file && !open_part()) return fail(*write_error);
    if (auto closed = file->close(); !closed) return closed.failure();

    auto digest = sha256_file(part);
    if (!digest) return digest.failure();
    if (*digest != spec.sha256) {
        remove_quietly(part);
        return fail(kDownloadChecksum);
    }
    if (auto moved = replace_file(part, dest); !moved) return moved.failure();
    return {};
}

namespace {

struct EntryName {
    std::string bare;     // the part after the last separator
    bool climbs = false;  // some part is ".."
};

// Packages made on Windows separate folders with backslashes, and whether the archive reader
// turns them into slashes depends on its version and on how the entry was written; on Windows
// the file system would take them as separators anyway. So both separate here, on both
// systems. An entry with a ".." part was made to land outside the folder it unpacks into:
// such an entry is never written, not even by its bare name.
EntryName split_entry_name(const std::string& name) {
    EntryName out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t sep = name.find_first_of("/\\", from);
        const std::string part = name.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
        if (part == "..") out.climbs = true;
        if (sep == std::string::npos) {
            out.bare = part;
            return out;
        }
        from = sep + 1;
    }
}

}  // namespace

Result<std::size_t> unpack_transcriber_package(const fs::path& package, const fs::path& dir) {
    auto pkg = InputFd::open(package);
    if (!pkg) return pkg.failure();

    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return fail(kPackageUnreadable);
    // The seekable reader works from the central directory, as the archive's own index.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_fd(a.get(), pkg->fd(), 64 * 1024) != ARCHIVE_OK) return fail(kPackageUnreadable);

    auto reader_error = [&]() -> std::string {
        const char* e = archive_error_string(a.get());
        return e && *e ? std::string(e) : std::string(kPackageNotRead);
    };

    std::size_t unpacked = 0;
    bool first = true;
    std::vector<char> buf(8 * 1024);
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            // The first header read is where the central directory is loaded; a failure there
            // is the archive's own only when that directory is not whole.
            if (first && rc == ARCHIVE_FATAL && !central_directory_whole(package)) return fail(kPackageUnreadable);
            return fail(kPackageDamaged);
        }
        first = false;
        const char* raw_name = archive_entry_pathname(entry);
        const EntryName name = split_entry_name(raw_name ? raw_name : "");

        const bool wanted = archive_entry_filetype(entry) == AE_IFREG && !name.climbs &&
                            transcriber_file_allowed(name.bare) && name.bare.find("..") == std::string::npos;
        if (archive_entry_is_encrypted(entry)) {
            // Reading names the reason in the reader's own words.
            ssize_t r = archive_read_data(a.get(), buf.data(), buf.size());
            return fail(r < 0 ? reader_error() : std::string(kPackageEncrypted));
        }
        if (!wanted) {
            // Every entry must at least be readable, also those that are not unpacked.
            ssize_t r = archive_read_data(a.get(), buf.data(), buf.size());
            if (r < 0) return fail(kPackageDamaged);
            continue;
        }

        const fs::path target = dir / name.bare;
        // The program and its libraries are run from here.
        auto out = OutputFile::create(target, FileUse::Program);
        if (!out) return out.failure();
        for (;;) {
            ssize_t r = archive_read_data(a.get(), buf.data(), buf.size());
            if (r < 0) return fail(kPackageDamaged);  // the partly written file stays
            if (r == 0) break;
            if (auto written = out->write(std::string_view(buf.data(), static_cast<size_t>(r))); !written)
                return written.failure();
        }
        if (auto closed = out->close(); !closed) return closed.failure();
        ++unpacked;
    }
    return unpacked;
}

Result<void> install_transcriber(Notes& notes, const InstallSettings& settings) {
    auto dir = whisper_dir(notes);
    if (!dir) return fail(kNoAppFolder);
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(ec.message());

    const auto& dl = settings.downloads;
    // The marker stands for a whole, verified install. It goes before anything in the folder
    // changes, so an install that fails half-way never leaves the old one claiming readiness.
    const fs::path marker = transcriber_ready_marker_path(*dir, dl);
    if (auto removed = remove_file(marker); !removed) return removed.failure();

    const std::uint64_t total = dl.total();
    const fs::path package = *dir / dl.package.name;
    if (auto got = download_verified(notes, package, 0, total, dl.package, settings.request_timeout); !got) return got;
    if (auto got = download_verified(notes, *dir / dl.model.name, dl.package.size, total, dl.model,
                                     settings.request_timeout);
        !got)
        return got;

    auto unpacked = unpack_transcriber_package(package, *dir);
    if (!unpacked) return unpacked.failure();
    if (*unpacked < kMinUnpackedFiles || !path_exists(*dir / kTranscriberProgram)) return fail(kPackageIncomplete);
    remove_quietly(package);

    // The failure names the marker file and the system's reason.
    return atomic_write_file(marker, transcriber_ready_marker_content(dl), 0644);
}

void notes_setup_task(Notes& notes, const InstallSettings& settings) {
    Result<void> installed = install_transcriber(notes, settings);
    std::lock_guard lk(notes.mu);
    notes.setup_running = false;
    if (!installed) {
        notes.setup_error = installed.error();
    } else {
        notes.progress = 100;
    }
}

Result<json> notes_setup(Notes& notes, const platform::Services& app) {
    return notes_setup(notes, app, InstallSettings{});
}

Result<json> notes_setup(Notes& notes, const platform::Services& app, const InstallSettings& settings) {
    bool start = false;
    {
        std::lock_guard lk(notes.mu);
        if (!notes.setup_running && !transcriber_ready(whisper_dir(notes), settings.downloads)) {
            notes.setup_running = true;
            notes.progress = 0;
            notes.setup_error.reset();
            start = true;
        }
    }
    if (start) {
        Notes* n = &notes;
        auto task = [n, settings] { notes_setup_task(*n, settings); };
        if (app.runtime) {
            app.runtime->spawn(std::move(task));
        } else {
            task();
        }
    }
    return notes_status(notes, app);
}

}  // namespace kf::notes
