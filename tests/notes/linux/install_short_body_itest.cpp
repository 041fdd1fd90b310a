// The transcriber install when the download's body is cut short: a server of raw sockets that
// promises more than it sends, then hangs up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "notes/install_fixture.h"

namespace kf::notes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A server that promises more than it sends, then hangs up.
class ShortServer {
public:
    // The socket is bound to loopback with port zero, so the kernel picks a free port, which
    // getsockname reads back. A thread then serves one connection.
    ShortServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        // The thread reads until the blank line that ends the headers. It then promises 50 000
        // bytes but sends only 1000 and hangs up.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = ::read(c, buf, sizeof(buf));
                if (r <= 0) break;
                req.append(buf, static_cast<size_t>(r));
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\nConnection: close\r\n\r\n" +
                                std::string(1000, 'z');
            (void)::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    // shutdown makes an accept still waiting return an error (c < 0), so join completes even if no
    // client ever connected.
    ~ShortServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg.zip"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(TranscriberInstall, ABodyCutShortKeepsThePartialFile) {
    ShortServer server;
    // The fixture holds a good package, and only the package URL is redirected to the short
    // server.
    Fixture f(make_zip(good_entries()));
    f.settings.downloads.package.url = server.url();
    // The install must report kDownloadInterrupted and keep exactly the 1000 bytes it received in
    // the .part file.
    EXPECT_EQ(install_transcriber(*f.notes, f.settings).error(), std::string(kDownloadInterrupted));
    EXPECT_EQ(fs::file_size(f.dir() / "whisper-bin-linux-x64.part"), 1000u);
}

}  // namespace
}  // namespace kf::notes
