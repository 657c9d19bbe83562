// Configuration and properties read over HTTP and HTTPS from the Python peer.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"
#include "test_support.h"
#include "zelk/ConfigFile.h"
#include "zelk/JQX.h"
#include "zelk/SSLContext.h"

using QUV::ConfigFile;
using QUV::JQX;
using zelk_test::LogCapture;
using zelk_test::PeerProcess;

namespace {

typedef std::vector<std::pair<std::string, std::vector<std::string>>> Params;

Params contents(const ConfigFile& cfg) {
    Params out;
    for (ConfigFile::key_iterator it = cfg.keys_begin(); it != cfg.keys_end(); ++it) out.emplace_back(*it, cfg.params.at(*it));
    return out;
}

class ConfigOverHttp : public zelk_test::PeerTest {
protected:
    void SetUp() override {
        zelk_test::write_file(m_dir.file("good.cfg"), "host = \"h1\"\nurl = \"http://%host%/x\"\n");
        zelk_test::write_file(m_dir.file("bad.cfg"), "\"orphan\"\nname = \"unterminated\n");
        // Five MiB of comment lines: more than a configuration source may hold.
        std::string big;
        while (big.size() < (size_t(5) << 20)) big += "# " + std::string(1000, 'c') + "\n";
        zelk_test::write_file(m_dir.file("big.cfg"), big);
        zelk_test::write_file(m_dir.file("chain.cfg"), zelk_test::reference_chain(20000));
        zelk_test::write_file(m_dir.file("longer-chain.cfg"), zelk_test::reference_chain(60000));
    }
    ConfigFile previous() {
        ConfigFile cfg;
        cfg.set("kept", "yes");
        return cfg;
    }
};

}  // namespace

TEST_F(ConfigOverHttp, ReadsAndExpandsTheBody) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    ConfigFile cfg = previous();
    ASSERT_EQ(cfg.read(url(peer, "/files/good.cfg"), false, true), 0);
    EXPECT_EQ(contents(cfg), (Params{{"host", {"h1"}}, {"url", {"http://h1/x"}}}));

    cfg = previous();
    ASSERT_EQ(cfg.read(url(peer, "/files/good.cfg?v=1"), true, false), 0);
    EXPECT_EQ(contents(cfg), (Params{{"kept", {"yes"}}, {"host", {"h1"}}, {"url", {"http://%host%/x"}}}));
}

TEST_F(ConfigOverHttp, WarningsNameTheAddressWithoutCredentials) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    const std::string clean = url(peer, "/files/bad.cfg");
    const std::string with_user = "http://user:secret@127.0.0.1:" + std::to_string(peer.port()) + "/files/bad.cfg";
    for (const std::string& address : {clean, with_user}) {
        SCOPED_TRACE(address);
        LogCapture cap;
        ConfigFile cfg;
        ASSERT_EQ(cfg.read(address, false, false), 0);
        EXPECT_EQ(contents(cfg), (Params{{"name", {"unterminated"}}}));
        std::string log = cap.text();
        EXPECT_NE(log.find("ConfigFile:" + clean + "line: 1 expected an '='\n"), std::string::npos) << log;
        EXPECT_NE(log.find("ConfigFile:" + clean + " line: 2 multi-line string literals not allowed value: \"unterminated\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    }
}

TEST_F(ConfigOverHttp, FailedLoadsKeepWhatWasThere) {
    PeerProcess peer, tls_peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    ASSERT_NO_FATAL_FAILURE(start_https(tls_peer, s_pki.cert, s_pki.key));
    struct Case {
        std::string address;
        int rc;
    };
    const std::vector<Case> cases = {
        {url(peer, "/files/none.cfg"), 404},
        {url(peer, "/files/big.cfg"), EFBIG},
        {url(tls_peer, "/files/good.cfg", "https", "localhost"), 60},  // the test CA is not trusted here
        {"http://127.0.0.1:" + std::to_string(zelk_test::free_loopback_port()) + "/x.cfg", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        for (bool append : {false, true}) {
            ConfigFile cfg = previous();
            EXPECT_EQ(cfg.read(c.address, append, true), c.rc);
            EXPECT_EQ(contents(cfg), (Params{{"kept", {"yes"}}}));
        }
    }
}

TEST_F(ConfigOverHttp, HttpsSourcesGoThroughTheVerifiedClient) {
    PeerProcess tls_peer;
    ASSERT_NO_FATAL_FAILURE(start_https(tls_peer, s_pki.cert, s_pki.key));
    QUV::SSLContext::set_extra_ca_file(s_pki.ca);
    ConfigFile cfg = previous();
    ASSERT_EQ(cfg.read(url(tls_peer, "/files/good.cfg", "https", "localhost"), false, true), 0);
    EXPECT_EQ(cfg.get<std::string>("url"), "http://h1/x");
    EXPECT_FALSE(cfg.exists("kept"));
}

TEST_F(ConfigOverHttp, PropertiesLoadOverHttpAndSurviveAFailedLoad) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    ASSERT_EQ(JQX::load_properties(url(peer, "/files/good.cfg").c_str(), false), QUV::RT_NO_ERROR);
    JQX::set_property("extra", "e");
    for (bool append : {false, true}) {
        EXPECT_EQ(JQX::load_properties(url(peer, "/files/none.cfg").c_str(), append), QUV::RT_E_NOT_FOUND);
        char buf[JQX::MAX_PROPERTY_SIZE];
        EXPECT_EQ(JQX::get_property("url", buf, nullptr), 11u);
        EXPECT_STREQ(buf, "http://h1/x");
        EXPECT_EQ(JQX::get_property("extra", buf, nullptr), 1u);
    }
}

// A configuration server decides how deep the expansion goes: the longest chains resolve.
TEST_F(ConfigOverHttp, LongChainsOfReferencesResolve) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    LogCapture cap;
    ConfigFile cfg = previous();
    ASSERT_EQ(cfg.read(url(peer, "/files/chain.cfg"), false, true), 0);
    EXPECT_EQ(cfg.params.size(), 20000u);
    for (const char* name : {"k000000", "k010000", "k019999"}) EXPECT_EQ(cfg.get<std::string>(name), "end") << name;

    ASSERT_EQ(JQX::load_properties(url(peer, "/files/longer-chain.cfg").c_str(), false), QUV::RT_NO_ERROR);
    char buf[JQX::MAX_PROPERTY_SIZE];
    for (const char* name : {"k000000", "k059999"}) {
        EXPECT_EQ(JQX::get_property(name, buf, nullptr), 3u) << name;
        EXPECT_STREQ(buf, "end");
    }
    EXPECT_EQ(cap.text().find("ERROR"), std::string::npos) << cap.text().substr(0, 2000);
}

// A reply cut inside its header block is a failed load, never an empty configuration.
TEST_F(ConfigOverHttp, ReplyCutInsideItsHeaderBlockKeepsWhatWasThere) {
    PeerProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_http(peer));
    const std::string cut = url(peer, "/cut?bytes=53&length=1");  // "...\r\nContent-Le", then the close
    const std::string whole = url(peer, "/cut?bytes=1000&length=1");
    for (bool append : {false, true}) {
        ConfigFile cfg = previous();
        EXPECT_EQ(cfg.read(cut, append, true), 18);
        EXPECT_EQ(contents(cfg), (Params{{"kept", {"yes"}}}));
    }
    ConfigFile cfg = previous();
    ASSERT_EQ(cfg.read(whole, false, true), 0);
    EXPECT_EQ(contents(cfg), (Params{{"RT_HOST", {"cut.example"}}}));

    char buf[JQX::MAX_PROPERTY_SIZE];
    JQX::set_property("RT_HOST", "kept.example");
    for (bool append : {false, true}) {
        EXPECT_EQ(JQX::load_properties(cut.c_str(), append), QUV::RT_E_NOT_FOUND);
        EXPECT_EQ(JQX::get_property("RT_HOST", buf, nullptr), 12u);
        EXPECT_STREQ(buf, "kept.example");
    }
    ASSERT_EQ(JQX::load_properties(whole.c_str(), false), QUV::RT_NO_ERROR);
    JQX::get_property("RT_HOST", buf, nullptr);
    EXPECT_STREQ(buf, "cut.example");
}
