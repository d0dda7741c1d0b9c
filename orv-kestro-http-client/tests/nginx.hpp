// nginx as a test peer, started and stopped by the test.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {

// nginx on a free port with a test-CA leaf, HTTP/2 on or off, the TLS versions given, and on a
// second free port without TLS, both at 127.0.0.1 and, where the name localhost names it, ::1; its
// access log names the request line, the TLS version and whether the session was resumed ("r" or
// "."), "/conn" answers the connection's serial number, "/status" nginx's count of open
// connections, "/echo/..." the request's path and query, and "/blob" 256 KiB of a known text
// (blob_text()).
class Nginx {
public:
    explicit Nginx(bool http2, std::string_view protocols = "TLSv1.2 TLSv1.3")
        : dir_(make_temp_directory("nginx-")) {
        std::filesystem::create_directories(dir_ / "logs");
        std::ofstream(dir_ / "blob") << blob_text();
        // nginx takes inherited listening sockets only as a master process (it crashes on them in
        // one process), so it binds its ports itself and is started again when it lost one: its
        // error log says so at once (it would try to bind again for 2.5 s before it ends).
        const auto error_log = dir_ / "logs/error.log";
        const std::vector<int> families = peer_families();
        ports_ = start_listening(
            child_, 2, families,
            [&](const std::vector<std::uint16_t>& ports) {
                std::error_code ignored;
                std::filesystem::remove(error_log, ignored);
                std::ofstream conf(dir_ / "nginx.conf");
                conf << "master_process off;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
                     << error_log.string() << ";\nevents {}\nhttp {\n"
                     << "  log_format reuse '\"$request\" $ssl_protocol reused=$ssl_session_reused';\n"
                     << "  access_log " << (dir_ / "logs/access.log").string() << " reuse;\n"
                     << "  client_body_temp_path " << dir_.string() << ";\n  client_max_body_size 0;\n"
                     << "  server {\n";
                for (const int family : families) {
                    conf << "    listen " << bracketed(family) << ":" << ports[0] << " ssl"
                         << (http2 ? " http2" : "") << ";\n"
                         << "    listen " << bracketed(family) << ":" << ports[1] << ";\n";
                }
                conf << "    ssl_certificate " << test_certs().path("p256.pem") << ";\n"
                     << "    ssl_certificate_key " << test_certs().path("p256.key") << ";\n"
                     << "    ssl_protocols " << protocols << ";\n"
                     << "    location / { return 200 \"nginx\"; }\n"
                     << "    location = /conn { return 200 \"$connection\"; }\n"
                     << "    location = /status { stub_status; }\n"
                     << "    location /echo/ { return 200 \"$request_uri\"; }\n"
                     << "    location = /blob { root " << dir_.string() << "; }\n  }\n}\n";
                conf.close();
                child_.emplace(std::vector<std::string>{
                    ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx", "-p", dir_.string(),
                    "-c", (dir_ / "nginx.conf").string(), "-g", "daemon off;"});
            },
            "nginx",
            [&] {
                std::ifstream log(error_log);
                const std::string text((std::istreambuf_iterator<char>(log)),
                                       std::istreambuf_iterator<char>());
                return text.find("(98: Address already in use)") != std::string::npos;
            });
    }
    ~Nginx() {
        if (child_) ::kill(child_->pid(), SIGTERM);
        child_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::uint16_t port() const noexcept { return ports_.ports.size() == 2 ? ports_.ports[0] : 0; }
    std::uint16_t plain_port() const noexcept { return ports_.ports.size() == 2 ? ports_.ports[1] : 0; }
    static std::string blob_text() {
        std::string text;
        for (int i = 0; text.size() < 256 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
        return text.substr(0, 256 * 1024);
    }
    // The access log once it holds `lines` lines: nginx writes a request's line after the response
    // has left, so a client may see its answer before the line is there. (Waits at most
    // kPeerStartWait.)
    std::string access_log(std::size_t lines) const {
        const auto limit = std::chrono::steady_clock::now() + kPeerStartWait;
        for (;;) {
            std::ifstream in(dir_ / "logs/access.log");
            std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines ||
                std::chrono::steady_clock::now() >= limit)
                return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static bool available() {
        return std::system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") == 0;
    }

private:
    std::filesystem::path dir_;
    PeerPorts ports_;
    std::optional<Child> child_;
};

}  // namespace orv_kestro_http_client::test
