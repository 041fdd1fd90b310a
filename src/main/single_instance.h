#pragma once
// One running Kelpford per user session. A second start hands its working folder and
// arguments to the running program over a local socket in a private (0700) folder and
// ends; the running program checks that the peer is the same user. The places and the check
// are the system's (platform/instance.h).
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLockFile;

namespace kf::shell {

struct Handover {
    std::string cwd;
    std::vector<std::string> args;
};

// Payload `{"args":[...],"cwd":"..."}`; nothing when malformed or too large.
std::string encode_handover(const Handover& h);
std::optional<Handover> decode_handover(const std::string& payload);
inline constexpr size_t kMaxHandoverBytes = 64 * 1024;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const Handover&)>;

    // `dir` holds the lock (and, on Linux, the socket); by default the system's per-user
    // folder for it.
    explicit SingleInstance(std::string app_id, std::optional<std::string> dir = std::nullopt);
    ~SingleInstance() override;

    enum class Role { Primary, Secondary, Failed };
    // Takes the lock (primary) or hands `h` to the running program (secondary).
    Role start(const Handover& h, Callback on_handover);
    // Before any application object exists: when another instance holds the lock, hands `h`
    // to it and answers true. A second start then needs no display at all.
    bool hand_over_early(const Handover& h);
    // Gives up the lock and the socket (before an updated program starts).
    void release();
    // Takes the lock back after a release (an updated program that never started); true
    // when this program is the running one again.
    bool reclaim();
    // True when process `pid` holds the lock.
    bool held_by(long long pid) const;
    // The live process holding the lock, when one does.
    std::optional<long long> holder() const;

    static std::optional<std::string> default_dir(const std::string& app_id);

private:
    bool send_to_primary(const Handover& h);
    QString server_name() const;
    void on_connection();

    std::string app_id_;
    std::string dir_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
    Callback callback_;
};

}  // namespace kf::shell
