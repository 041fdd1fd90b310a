/*
 * Keeps one running program per user. start() tries a lock file in dir_; the winner listens on a
 * local socket, and a loser sends its Handover there and waits for "ok". The Handover travels as
 * one JSON line capped by kMaxHandoverBytes on both sides; the primary reads up to the newline,
 * answers "ok" and passes a decoded Handover to callback_. release() and reclaim() let the lock
 * and server go and take them back, and holder() reads the process id recorded in the lock.
 */
#include "main/single_instance.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include "common/json.h"
#include "platform/instance.h"

namespace kf::shell {

std::string encode_handover(const Handover& h) {
    json j = json::object();
    j["cwd"] = h.cwd;
    j["args"] = h.args;
    return to_compact(j);
}

std::optional<Handover> decode_handover(const std::string& payload) {
    // The size check comes before parsing, so an oversized payload is never turned into JSON.
    if (payload.size() > kMaxHandoverBytes) return std::nullopt;
    auto j = parse_json(payload);
    if (!j || !j->is_object()) return std::nullopt;
    auto cwd = j->find("cwd");
    auto args = j->find("args");
    // Both keys must be present with the right types; a missing or mistyped one rejects the whole
    // payload instead of filling in defaults.
    if (cwd == j->end() || !cwd->is_string() || args == j->end() || !args->is_array()) return std::nullopt;
    Handover h;
    h.cwd = cwd->get<std::string>();
    for (auto& a : *args) {
        // One non-string argument rejects the whole Handover, so a partial argument list never
        // reaches the callback.
        if (!a.is_string()) return std::nullopt;
        h.args.push_back(a.get<std::string>());
    }
    return h;
}

std::optional<std::string> SingleInstance::default_dir(const std::string& app_id) {
    auto dir = platform::instance_folder(app_id);
    if (!dir) return std::nullopt;
    return dir->string();
}

// dir_ stays empty when neither an explicit folder nor the default one exists; start,
// hand_over_early and holder then fail at once.
SingleInstance::SingleInstance(std::string app_id, std::optional<std::string> dir) : app_id_(std::move(app_id)) {
    if (dir) {
        dir_ = *dir;
    } else if (auto d = default_dir(app_id_)) {
        dir_ = *d;
    }
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::start(const Handover& h, Callback on_handover) {
    if (dir_.empty()) return Role::Failed;
    callback_ = std::move(on_handover);
    QString lock_path = QString::fromStdString(dir_ + "/instance.lock");
    QString sock_path = server_name();
    // A few rounds cover the moment between the first start taking the lock and its
    // socket listening, and a first start that is just ending.
    for (int round = 0; round < 20; ++round) {
        // A fresh QLockFile each round. Worst case, 20 rounds of up to 1 s connect wait plus 150
        // ms sleep come to about 23 s before Failed.
        lock_ = std::make_unique<QLockFile>(lock_path);
        lock_->setStaleLockTime(0);  // stale only when its process is gone
        if (lock_->tryLock(0)) {
            // Holding the lock means no live primary owns the socket name, so a name left behind
            // by a crashed run is cleared before listening.
            QLocalServer::removeServer(sock_path);
            server_ = new QLocalServer(this);
            server_->setSocketOptions(QLocalServer::UserAccessOption);
            // On a failed listen the lock stays held in lock_; the caller treats Failed as fatal.
            if (!server_->listen(sock_path)) return Role::Failed;
            connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
            return Role::Primary;
        }
        lock_.reset();
        // Another process holds the lock, so this one tries to be its secondary; a primary not yet
        // listening makes this fail and the loop retries.
        if (send_to_primary(h)) return Role::Secondary;
        QThread::msleep(150);
    }
    return Role::Failed;
}

bool SingleInstance::hand_over_early(const Handover& h) {
    if (dir_.empty()) return false;
    QLockFile probe(QString::fromStdString(dir_ + "/instance.lock"));
    probe.setStaleLockTime(0);
    if (probe.tryLock(0)) {
        probe.unlock();  // nobody runs; start() takes the lock for real
        return false;
    }
    return send_to_primary(h);
}

bool SingleInstance::send_to_primary(const Handover& h) {
    QLocalSocket sock;
    sock.connectToServer(server_name());
    if (!sock.waitForConnected(1000)) return false;
    std::string payload = encode_handover(h);
    if (payload.size() > kMaxHandoverBytes) {
        // Too much to hand over: send the folder alone so the running program still comes forward.
        payload = encode_handover(Handover{h.cwd, {}});
    }
    QByteArray data = QByteArray::fromStdString(payload);
    data.append('\n');
    sock.write(data);
    if (!sock.waitForBytesWritten(2000)) return false;
    // Wait for the acknowledgement so the hand-over is done before this process ends.
    if (!sock.waitForReadyRead(3000)) return false;
    // Only a reply starting with "ok" counts. The primary writes it even when the payload did not
    // decode, so the secondary can still end.
    return sock.readAll().startsWith("ok");
}

void SingleInstance::on_connection() {
    while (auto* sock = server_->nextPendingConnection()) {
        // Connections from another user are dropped before any byte is read.
        if (!platform::local_peer_is_this_user(static_cast<std::intptr_t>(sock->socketDescriptor()))) {
            sock->abort();
            sock->deleteLater();
            continue;
        }
        // Shared with the lambda because readyRead may fire several times before the newline
        // arrives.
        auto buffer = std::make_shared<QByteArray>();
        connect(sock, &QLocalSocket::readyRead, this, [this, sock, buffer] {
            buffer->append(sock->readAll());
            // The +1 leaves room for a payload of exactly kMaxHandoverBytes plus its newline.
            if (static_cast<size_t>(buffer->size()) > kMaxHandoverBytes + 1) {
                sock->abort();
                return;
            }
            qsizetype nl = buffer->indexOf('\n');
            if (nl < 0) return;
            auto h = decode_handover(buffer->left(nl).toStdString());
            // The acknowledgement goes out before the callback runs, so a slow callback does not
            // keep the secondary waiting.
            sock->write("ok\n");
            sock->flush();
            sock->disconnectFromServer();
            if (h && callback_) callback_(*h);
        });
        connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
    }
}

// Both pointers are reset, so a second call, such as the destructor after an explicit release,
// does nothing.
void SingleInstance::release() {
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    if (lock_) {
        lock_->unlock();
        lock_.reset();
    }
}

bool SingleInstance::reclaim() {
    // If another program took the lock meanwhile, start hands it an empty Handover and returns
    // Secondary, so this answers false.
    if (lock_) return true;
    // Copied because start moves its argument into callback_.
    Callback cb = callback_;
    return start(Handover{}, std::move(cb)) == Role::Primary;
}

QString SingleInstance::server_name() const {
    return QString::fromStdString(platform::instance_server_name(dir_, app_id_));
}

// False when nobody holds the lock, since holder() then returns nothing.
bool SingleInstance::held_by(long long pid) const { return holder() == pid; }

std::optional<long long> SingleInstance::holder() const {
    if (dir_.empty()) return std::nullopt;
    QLockFile probe(QString::fromStdString(dir_ + "/instance.lock"));
    qint64 pid = 0;
    QString host, app;
    // The lock's record names its process; it holds the lock while it lives.
    if (!probe.getLockInfo(&pid, &host, &app)) return std::nullopt;
    probe.setStaleLockTime(0);
    // Getting the lock here means the recorded process is gone.
    if (probe.tryLock(0)) {
        probe.unlock();  // the named process is gone: nobody holds it
        return std::nullopt;
    }
    return pid;
}

}  // namespace kf::shell
