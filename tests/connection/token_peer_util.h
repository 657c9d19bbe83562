#ifndef ZELK_TESTS_TOKEN_PEER_UTIL_H
#define ZELK_TESTS_TOKEN_PEER_UTIL_H

// The token and passcode service (tests/peers/token_peer.py) for the login tests: its config,
// what it recorded, and passcodes computed with OpenSSL, apart from the library's Crypto++.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "peer_process.h"
#include "test_support.h"
#include "zelk/ConfigFile.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/SSLContext.h"

namespace token_test {

// One request as the peer recorded it, secrets already replaced by their names.
struct Recorded {
    std::string method, path, body;
    // The peer's watched file as it stood when a passcode arrived ("<absent>" when not watched).
    std::string watched = "<absent>";
    std::vector<std::pair<std::string, std::string> > headers;
    // The value of a header, "<absent>" when the request had none (names compare as written).
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return "<absent>";
    }
};

// Upper-case hex of HMAC-SHA-512 under the first 64 bytes of the hex key, over the counter's 8
// big-endian bytes.
inline std::string expected_passcode(const std::string& key_hex, int64_t counter) {
    std::string key;
    std::string digits;
    for (char c : key_hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) key += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    if (key.size() > 64) key.resize(64);
    unsigned char data[8];
    for (int i = 0; i < 8; ++i) data[i] = static_cast<unsigned char>(static_cast<uint64_t>(counter) >> (56 - 8 * i));
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data, sizeof data, mac, &len);
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

// A key of 128 hex digits (64 bytes).
const char* const kOtpKey =
    "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677"
    "8899AABBCCDDEEFF0123456789ABCDEF00112233445566778899AABBCCDDEEFF";

class TokenPeerTest : public zelk_test::PeerTest {
protected:
    // Starts the peer with `config` (JSON); its TLS certificate is trusted for the test.
    void start_peer(const std::string& config) {
        ASSERT_TRUE(s_pki_ok) << s_pki_error;
        const std::string cfg = m_dir.file("token_peer.json");
        zelk_test::write_file(cfg, config);
        chmod(cfg.c_str(), 0600);
        m_record = m_dir.file("token_peer.record");
        ASSERT_NO_FATAL_FAILURE(start(m_peer, "token_peer.py",
                                      {"--cert", s_pki.cert, "--key", s_pki.key, "--config", cfg, "--record", m_record}));
        QUV::SSLContext::set_extra_ca_file(s_pki.ca);
    }

    std::string peer_host() const { return "127.0.0.1:" + std::to_string(m_peer.port()); }

    // The configuration the passcode exchanges read, every host pointing at the peer.
    std::shared_ptr<QUV::ConfigFile> config() const {
        std::shared_ptr<QUV::ConfigFile> c = std::make_shared<QUV::ConfigFile>();
        c->set("OTP_INDIV_SERVICE_HOST", peer_host());
        c->set("OTP_INDIV_PASSCODE_PATH", std::string("/services/Passcode"));
        c->set("OTP_INDIV_KEY_PATH", std::string("/services/OtpKey"));
        c->set("OTP_INDIV_AUTH_HOST", peer_host());
        c->set("OTP_INDIV_AUTH_PATH", std::string("/otpv1"));
        c->set("OTP_INDIV_TOKEN_HEADER", std::string("X-Tavrix-Auth-Token"));
        c->set("OTP_MACHINE_AUTH_HOST", peer_host());
        c->set("OTP_MACHINE_AUTH_PATH", std::string("/fetchotpv1"));
        c->set("OTP_MACHINE_TOKEN_HEADER", std::string("X-Quv-Auth-Token"));
        c->set("DEFAULT_OTP_APP_ID", std::string("APP-DEFAULT"));
        c->set("DEFAULT_OTP_DEVICE_ID", std::string("DEV-DEFAULT"));
        return c;
    }

    std::vector<Recorded> recorded() const {
        std::vector<Recorded> out;
        std::istringstream lines(zelk_test::read_file(m_record));
        std::string line;
        while (std::getline(lines, line)) {
            boost::property_tree::ptree t;
            std::istringstream in(line);
            boost::property_tree::read_json(in, t);
            Recorded r;
            r.method = t.get<std::string>("method");
            r.path = t.get<std::string>("path");
            r.body = t.get<std::string>("body");
            r.watched = t.get<std::string>("watched", r.watched);
            for (const auto& h : t.get_child("headers")) {
                std::vector<std::string> pair;
                for (const auto& v : h.second) pair.push_back(v.second.data());
                if (pair.size() == 2) r.headers.push_back(std::make_pair(pair[0], pair[1]));
            }
            out.push_back(r);
        }
        return out;
    }

    // The counters of the passcodes the peer received, in the order they came; -1 for one that
    // no counter near the start makes.
    std::vector<int64_t> passcodes_received() const {
        std::vector<int64_t> out;
        for (const Recorded& r : recorded()) {
            if (r.method != "POST" || (r.path != "/otpv1" && r.path != "/fetchotpv1")) continue;
            const size_t at = r.body.find("\"otp\":\"<otp ");
            if (at == std::string::npos) {
                out.push_back(-1);
                continue;
            }
            const std::string rest = r.body.substr(at + 12);
            out.push_back(rest[0] == '?' ? -1 : std::stoll(rest));
        }
        return out;
    }

    // Every text the run left behind: the peer's record and standard error.
    std::vector<std::string> peer_outputs() const {
        std::vector<std::string> out = {zelk_test::read_file(m_record)};
        for (int i = 1; i <= m_peers; ++i) out.push_back(zelk_test::read_file(m_dir.file("peer" + std::to_string(i) + ".err")));
        return out;
    }

    zelk_test::PeerProcess m_peer;
    std::string m_record;
};

// Fails the test for every secret found in any of the texts.
inline void expect_no_secrets(const std::vector<std::string>& texts, const std::vector<std::string>& secrets) {
    for (size_t t = 0; t < texts.size(); ++t)
        for (const std::string& s : secrets)
            EXPECT_EQ(texts[t].find(s), std::string::npos) << "output " << t << " holds a secret of " << s.size() << " bytes";
}

}  // namespace token_test

#endif
