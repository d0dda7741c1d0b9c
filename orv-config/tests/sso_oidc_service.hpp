// The scripted single sign-on token service (tests/sso_oidc_service.py) as a test fixture: started on
// 127.0.0.1 on a free port, fed replies, and read back for the requests it received. It lives as
// long as the test program; a write to it after it went fails the test, never the program (SIGPIPE
// is ignored from its start on).
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"  // the transport tests' child-process helper

namespace sso_test {

class TokenService {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        /// The value of the first header of that (lower-case) name, or "<none>".
        std::string header(std::string_view name) const {
            for (const auto& [n, v] : headers)
                if (n == name) return v;
            return "<none>";
        }
    };

    TokenService()
        : child_((::signal(SIGPIPE, SIG_IGN),
                  std::vector<std::string>{
                      orv_kestro_http_client::test::python(),
                      orv_kestro_http_client::test::source_path("orv-config/tests/sso_oidc_service.py")})) {
        auto line = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
        if (!line || line->rfind("PORT ", 0) != 0) {
            ADD_FAILURE() << "token service did not start";
            return;
        }
        url_ = "http://127.0.0.1:" + line->substr(5);
    }
    ~TokenService() { child_.write_line("QUIT"); }

    const std::string& url() const noexcept { return url_; }

    /// Queues the reply to the next request.
    void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        nlohmann::json r{
            {"status", status}, {"body", std::move(body)}, {"headers", nlohmann::json::object()}};
        for (auto& [n, v] : headers) r["headers"][n] = v;
        child_.write_line("REPLY " + r.dump());
        for (;;) {
            auto line = child_.read_line(orv_kestro_http_client::test::kPeerStartWait);
            if (!line) {
                ADD_FAILURE() << "token service did not take the reply";
                return;
            }
            if (*line == "OK") return;
            take(*line);
        }
    }

    /// Every request received so far (a request is reported before it is answered).
    const std::vector<Request>& requests() {
        while (auto line = child_.read_line(std::chrono::milliseconds(0))) take(*line);
        return requests_;
    }

private:
    void take(const std::string& line) {
        if (line.rfind("REQ ", 0) != 0) return;
        const auto j = nlohmann::json::parse(line.substr(4));
        Request r{j["method"], j["path"], {}, j["body"]};
        for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
        requests_.push_back(std::move(r));
    }

    orv_kestro_http_client::test::Child child_;
    std::string url_;
    std::vector<Request> requests_;
};

/// One service for the whole test program (starting one takes a while); tests count the requests
/// they caused from where they began.
inline TokenService& shared_token_service() {
    static TokenService service;
    return service;
}

}  // namespace sso_test
