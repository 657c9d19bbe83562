// The static facade over the default consumer: forwarding of every member, both roads of a
// request and its cancel, the label at login and in a new log, and the logging members.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "consumer_test_util.h"
#include "token_peer_util.h"
#include "zelk/JQX.h"
#include "zelk/Logger.h"

using namespace cons_test;
using QUV::JQX;
using QUV::RT_Consumer;
using QUV::RT_Request;

namespace {

bool dispatch_facade_until(const std::function<bool()>& done) {
    const long end = mono_ms() + kBoundMs;
    while (!done()) {
        if (mono_ms() > end) return false;
        JQX::dispatch(20);
    }
    return true;
}

// The default consumer logged in to a fresh data server through the facade.
class FacadeServer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        ASSERT_EQ(JQX::set_connection_info(host.c_str(), "demo", "demo-pw"), QUV::RT_NO_ERROR);
        JQX::set_connection_ctrl_cb(&Recorder::ctrl_cb, &rec, nullptr);
    }
    void TearDown() override {
        JQX::disconnect(false);
        JQX::set_connection_ctrl_cb(nullptr, nullptr, nullptr);
    }

    ds_test::ServerProcess server{ServerFixture::with_defaults({})};
    Recorder rec;
};

TEST_F(FacadeServer, ConnectsWithTheAcceptedVersionAndSendsTheLibraryLabel) {
    EXPECT_STREQ(quvrt_label, "QRN Linux C++ 5.7.1.2");
    EXPECT_EQ(JQX::get_connected_host(), nullptr);
    ASSERT_EQ(JQX::connect(false), QUV::RT_NO_ERROR);
    EXPECT_TRUE(JQX::is_connected());
    EXPECT_TRUE(RT_Consumer::get_default().is_connected()) << "the facade reaches the default consumer";
    const char* host = JQX::get_connected_host();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::string(host), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(server.log_has("logged in as demo (QRN Linux C++ 5.7.1.2)")) << server.log();
    int fd = -1;
    EXPECT_EQ(JQX::get_notify_socket(&fd), QUV::RT_NO_ERROR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(JQX::disconnect(false), QUV::RT_NO_ERROR);
    EXPECT_FALSE(JQX::is_connected());
}

TEST_F(FacadeServer, EitherRoadCancelsWhatTheOtherRequested) {
    ASSERT_EQ(JQX::connect(false), QUV::RT_NO_ERROR);
    RT_Consumer& def = RT_Consumer::get_default();
    Recorder a, b;
    int tag_a = 0, tag_b = 0;
    ASSERT_EQ(JQX::request(watch("SYM1"), &Recorder::data_cb, &a, &tag_a), QUV::RT_NO_ERROR);
    ASSERT_EQ(def.request(watch("SYM2"), &Recorder::data_cb, &b, &tag_b), QUV::RT_NO_ERROR);
    ASSERT_TRUE(dispatch_facade_until([&] { return a.calls.size() == 1 && b.calls.size() == 1; }));
    EXPECT_EQ(a.calls[0].key, "SYM1");

    const QUV::RT_Record* r = nullptr;
    void* closure = nullptr;
    ASSERT_EQ(JQX::get_record(tag_b, &r, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &b);
    ASSERT_NE(r, nullptr);
    unsigned srv = 0;
    EXPECT_EQ(JQX::num_tags(&srv), 2u);
    EXPECT_EQ(srv, 2u);
    EXPECT_EQ(JQX::get_next_tag(0, nullptr), tag_a);
    EXPECT_EQ(JQX::get_next_tag(tag_a, &srv), tag_b);
    QUV::RT_Message services;
    EXPECT_GE(JQX::get_services(&services), 1u);
    Recorder c;
    void* old = nullptr;
    EXPECT_EQ(JQX::update_cb(tag_a, &Recorder::data_cb, &c, &old), QUV::RT_NO_ERROR);
    EXPECT_EQ(old, &a);

    closure = nullptr;
    EXPECT_EQ(def.cancel(tag_a, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &c);
    closure = nullptr;
    EXPECT_EQ(JQX::cancel(tag_b, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &b);
    EXPECT_EQ(JQX::num_tags(&srv), 0u);
    EXPECT_EQ(JQX::cancel(tag_b, &closure), QUV::RT_E_INVAL);

    std::list<int> tags;
    EXPECT_EQ(JQX::request(watch("SYM3,SYM4"), &Recorder::data_cb, &a, tags), QUV::RT_NO_ERROR);
    EXPECT_EQ(tags.size(), 3u) << "the master and one tag per key";
    ASSERT_TRUE(JQX::lock() == QUV::RT_NO_ERROR);
    EXPECT_TRUE(def.impl->find_client(tags.front()) != nullptr) << "the lock is the default consumer's";
    EXPECT_EQ(JQX::unlock(), QUV::RT_NO_ERROR);
}

void count_notify(void* closure) { ++*static_cast<int*>(closure); }

TEST(FacadeForwarding, SettingsCountersAndRefusalsReachTheDefaultConsumer) {
    RT_Consumer& def = RT_Consumer::get_default();
    // Without a server the consumer refuses to open, but never for the version: the facade
    // supplies the accepted one.
    EXPECT_EQ(JQX::connect(false), QUV::RT_E_INVAL);
    EXPECT_EQ(JQX::connect(true), QUV::RT_E_INVAL);

    JQX::set_high_water_mark(77);
    EXPECT_EQ(JQX::get_high_water_mark(), 77u);
    EXPECT_EQ(def.get_high_water_mark(), 77u);
    JQX::set_send_unchanged_fields(true);
    EXPECT_TRUE(def.get_send_unchanged_fields());
    JQX::set_send_unchanged_fields(false);
    EXPECT_FALSE(def.get_send_unchanged_fields());
    QUV::ConsumerConnection& conn = def.impl->connection;
    conn.proxy_host.clear();
    conn.proxy_user.clear();
    EXPECT_TRUE(JQX::set_http_proxy("127.0.0.1:3128"));
    EXPECT_EQ(conn.proxy_host, "127.0.0.1:3128");
    EXPECT_TRUE(JQX::set_http_proxy("127.0.0.1:3128", "u", "p"));
    EXPECT_EQ(conn.proxy_user, "u");
    EXPECT_TRUE(JQX::set_http_proxy(nullptr));
    EXPECT_EQ(conn.proxy_host, "127.0.0.1:3128") << "a null host changes nothing";
    EXPECT_EQ(JQX::message_queue_size(), 0u);
    JQX::clear_queue();
    EXPECT_EQ(JQX::message_queue_size(), 0u);

    EXPECT_EQ(JQX::workstation_connect(false), QUV::RT_E_INVAL);
    EXPECT_EQ(JQX::workstation_connect("u", "p", true), QUV::RT_E_INVAL);
    EXPECT_EQ(JQX::create_mswin_dispatch_window(), QUV::RT_E_INVAL);
    EXPECT_EQ(JQX::destroy_mswin_dispatch_window(), QUV::RT_E_INVAL);
    int fd = 1234;
    EXPECT_EQ(JQX::get_notify_socket(&fd), QUV::RT_E_NO_CONN);
    EXPECT_EQ(fd, -1);

    int n = 0;
    void* old_closure = &fd;
    EXPECT_EQ(JQX::set_notify_function(&count_notify, &n, nullptr, nullptr, &old_closure), nullptr);
    EXPECT_EQ(old_closure, nullptr);
    EXPECT_EQ(JQX::set_notify_function(nullptr, nullptr, nullptr, nullptr, &old_closure), &count_notify);
    EXPECT_EQ(old_closure, &n);

    Recorder rec;
    JQX::set_connection_ctrl_cb(&Recorder::ctrl_cb, &rec, nullptr);
    old_closure = nullptr;
    JQX::set_connection_ctrl_cb(nullptr, nullptr, &old_closure);
    EXPECT_EQ(old_closure, &rec);

    ASSERT_EQ(JQX::set_connection_info("127.0.0.1:1", "user", "secret"), QUV::RT_NO_ERROR);
    size_t size = 0;
    const char* info = JQX::get_connection_info(&size);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(std::string(info).find("127.0.0.1:1"), std::string::npos);

    // A request while not connected is held and keeps its tag.
    int tag = 0;
    EXPECT_EQ(JQX::request(watch("HELD"), &Recorder::data_cb, &rec, &tag), QUV::RT_E_NO_CONN);
    EXPECT_GT(tag, 0);
    void* closure = nullptr;
    EXPECT_EQ(def.cancel(tag, &closure), QUV::RT_NO_ERROR);
    EXPECT_EQ(closure, &rec);

    QUV::RT_Feature f(new TestFeatureImpl);
    EXPECT_FALSE(JQX::is_active(f));
    EXPECT_TRUE(JQX::enable(f));
    EXPECT_TRUE(JQX::is_active(f));
    EXPECT_TRUE(def.is_active(f));
    EXPECT_TRUE(JQX::disable(f));
    EXPECT_FALSE(JQX::is_active(f));
}

// The passcode services of the default consumer, pointed at the token peer for one test.
class FacadePasscode : public token_test::TokenPeerTest {
protected:
    // Other cases of this program may have left a proxy on the default consumer.
    void SetUp() override {
        m_saved = conn().m_config;
        m_proxy.swap(conn().proxy_host);
    }
    void TearDown() override {
        conn().set_config(m_saved);
        m_proxy.swap(conn().proxy_host);
        JQX::set_otp_app_id("");
        JQX::set_otp_device_id("");
        token_test::TokenPeerTest::TearDown();
    }
    static QUV::ConsumerConnection& conn() { return RT_Consumer::get_default().impl->connection; }
    std::shared_ptr<const QUV::ConfigFile> m_saved;
    std::string m_proxy;
};

TEST_F(FacadePasscode, IdentifiersPasscodeRequestAndKeyExchange) {
    ASSERT_NO_FATAL_FAILURE(start_peer(R"({"passcode": "PC-445566", "kc_key": "kc-Secret-91",
        "key_reply": "{\"key\":\"kc-Secret-91\",\"counter\":\"1f\"}",
        "replies": {"/services/OtpKey": [{"status": 403, "reason": "Forbidden"}]}})"));
    conn().set_config(config());
    zelk_test::LogCapture log;
    EXPECT_EQ(JQX::set_otp_app_id("APP-F"), QUV::RT_NO_ERROR);
    EXPECT_EQ(JQX::set_otp_device_id("DEV-F"), QUV::RT_NO_ERROR);
    EXPECT_EQ(conn().get_otp_app_id(), "APP-F");
    EXPECT_EQ(conn().get_otp_device_id(), "DEV-F");
    EXPECT_EQ(JQX::request_passcode("u", "s"), QUV::RT_NO_ERROR);

    // A refusal leaves the pair; the next exchange fills it.
    QUV::KeyCounter kc("k0", "c0");
    EXPECT_EQ(JQX::get_key_and_counter("u", "s", "PC-445566", kc), QUV::RT_E_NO_CONN);
    EXPECT_STREQ(kc.get_key(), "k0");
    EXPECT_EQ(JQX::get_key_and_counter("u", "s", "PC-445566", kc), QUV::RT_NO_ERROR);
    EXPECT_STREQ(kc.get_key(), "kc-Secret-91");
    EXPECT_STREQ(kc.get_counter(), "31");

    const std::vector<token_test::Recorded> got = recorded();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method + " " + got[0].path, "POST /services/Passcode");
    EXPECT_NE(got[0].body.find(R"("appId":"APP-F")"), std::string::npos) << got[0].body;
    EXPECT_EQ(got[2].method + " " + got[2].path, "POST /services/OtpKey");
    EXPECT_NE(got[2].body.find(R"("appId":"APP-F")"), std::string::npos) << got[2].body;
    token_test::expect_no_secrets({log.all()}, {"PC-445566", "kc-Secret-91"});
}

// The logger through the facade. Each case restores the logger to stderr and its defaults.
class FacadeLog : public ::testing::Test {
protected:
    void TearDown() override {
        QUV::Logger::close();
        zelk_test::reset_logger_settings();
    }
    zelk_test::TempDir dir;
};

TEST_F(FacadeLog, OpenWritesTheLabelAndRefusesAnUnwritablePath) {
    EXPECT_EQ(JQX::log_open(dir.file("missing/dir/app.log").c_str(), false), QUV::RT_E_ACCESS);
    EXPECT_FALSE(zelk_test::file_exists(dir.file("missing/dir/app.log")));
    EXPECT_EQ(JQX::log_open(nullptr, false), QUV::RT_E_INVAL);

    const std::string path = dir.file("app.log");
    ASSERT_EQ(JQX::log_open(path.c_str(), false), QUV::RT_NO_ERROR);
    JQX::log_close();
    const std::string text = zelk_test::read_file(path);
    const size_t at = text.find("QRN Linux C++ 5.7.1.2\n");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t line = text.rfind('\n', at) + 1;
    EXPECT_EQ(text.compare(line, 5, "INFO "), 0) << "an information record: " << text.substr(line, at - line);

    // Appending keeps what was there.
    ASSERT_EQ(JQX::log_open(path.c_str(), true), QUV::RT_NO_ERROR);
    JQX::log_close();
    const std::string again = zelk_test::read_file(path);
    EXPECT_EQ(again.compare(0, text.size(), text), 0);
}

TEST_F(FacadeLog, LevelsLimitsAndCutTexts) {
    const std::string path = dir.file("app.log");
    ASSERT_EQ(JQX::log_open(path.c_str(), false), QUV::RT_NO_ERROR);
    const QUV::LogLevel current = QUV::g_currloglevel;
    const QUV::RT_LogLevel before = JQX::log_level(QUV::RT_LOG_WARN);
    EXPECT_EQ(static_cast<int>(before), static_cast<int>(current)) << "the previous threshold";
    EXPECT_EQ(JQX::log_level(static_cast<QUV::RT_LogLevel>(7)), QUV::RT_LOG_WARN) << "out of range: unchanged";
    EXPECT_EQ(QUV::g_currloglevel, QUV::ZELK_LOG_WARN);
    JQX::log(QUV::RT_LOG_WARN, "abcdef", 3);
    JQX::log(QUV::RT_LOG_INFO, "below the threshold", 19);
    const size_t old_max = JQX::log_set_max(1u << 20);
    EXPECT_EQ(JQX::log_set_max(old_max), 1u << 20);
    JQX::log_level(before);
    JQX::log_close();
    const std::string text = zelk_test::read_file(path);
    const size_t at = text.find("WARN ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - 4), " abc") << line;
    EXPECT_EQ(text.find("abcd"), std::string::npos);
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
}

TEST_F(FacadeLog, RtLogPBySeverity) {
    struct Case {
        QUV::RT_LogLevel severity;
        QUV::LogLevel threshold;
        int line;
        const char* text;
        const char* expected;  // what the log holds for it; null: nothing
    };
    const Case cases[] = {
        {QUV::RT_LOG_ALL, QUV::ZELK_LOG_ALL, 10, "raw-bytes|", "raw-bytes|"},
        {QUV::RT_LOG_ALL, QUV::ZELK_LOG_DEBUG, 11, "raw-hidden|", nullptr},
        {QUV::RT_LOG_INFO, QUV::ZELK_LOG_INFO, 12, "info-text\n", "app.c:12 info-text\n"},
        {QUV::RT_LOG_WARN, QUV::ZELK_LOG_INFO, 13, "warn-text\n", "] app.c:13 t:0x"},
        {QUV::RT_LOG_ERROR, QUV::ZELK_LOG_INFO, 14, "error-text\n", "ERROR"},
        {QUV::RT_LOG_NONE, QUV::ZELK_LOG_ALL, 15, "none-text\n", nullptr},
        {static_cast<QUV::RT_LogLevel>(5), QUV::ZELK_LOG_INFO, 16, "panic-text\n", "PANIC"},
    };
    for (const Case& k : cases) {
        const std::string path = dir.file("rt" + std::to_string(k.line) + ".log");
        ASSERT_EQ(JQX::log_open(path.c_str(), false), QUV::RT_NO_ERROR);
        QUV::Logger::log_level(k.threshold);
        const size_t start = zelk_test::read_file(path).size();
        QUV::rt_log_p(k.severity, k.text, strlen(k.text), "dir/app.c", k.line);
        QUV::Logger::log_level(QUV::ZELK_LOG_INFO);
        QUV::Logger::close();
        const std::string added = zelk_test::read_file(path).substr(start);
        const std::string body(k.text);
        if (!k.expected) {
            EXPECT_EQ(added.find(body), std::string::npos) << k.text << " in " << added;
            continue;
        }
        EXPECT_NE(added.find(k.expected), std::string::npos) << k.text << " gave " << added;
        EXPECT_NE(added.find(body), std::string::npos) << added;
        if (k.severity == QUV::RT_LOG_ALL) {
            EXPECT_EQ(added.compare(0, body.size(), body), 0) << "no record header: " << added;
        }
    }
}

}  // namespace
