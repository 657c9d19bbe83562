// The default consumer's C functions, run against the shared library of each flavour: argument
// checks, the log and properties, the label, both roads of a request and its cancel, and the
// callback tables, which hold a pair exactly while the engine holds its stream.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataserver_peer.h"
#include "level2_orders.h"
#include "private/RT_Handles_C.h"
#include "quvrt_c.h"
#include "zelk/ConfigFile.h"
#include "zelk/private/RT_ConsumerImpl.h"

using zelk_test::kBoundMs;
using zelk_test::mono_ms;

namespace {

// Both tables are global to the process, so tests compare this sum with an earlier reading and not
// with a fixed number. A held request adds 2, which the tests below check as before + 2.
size_t table_size() { return jqx_wrapped_closures.size() + jqx_tag_to_map_id.size(); }

// What a C callback saw.
struct Seen {
    // tags and keys grow together, one entry per data callback, so the same index in both
    // describes the same call. A Seen is passed as the raw closure pointer and has to outlive the
    // request that carries it.
    std::vector<int> tags;
    std::vector<std::string> keys;
    int complete = 0;
    std::vector<std::string> controls;
};

// Expects closure to point to a Seen; any other type would be cast blindly.
void on_data(int tag, RTMessage* msg, RTRecord* rec, void* closure) {
    Seen* s = static_cast<Seen*>(closure);
    const char* key = nullptr;
    RT_Message_get_key(msg, &key);
    s->tags.push_back(tag);
    // A message without a key is stored as an empty string, which keeps keys as long as tags.
    s->keys.push_back(key ? key : "");
    bool complete = false;
    // The return value tells whether the flag could be read and the flag whether the message is
    // complete, so both have to hold before it counts.
    if (RT_Message_is_complete(msg, &complete) && complete) ++s->complete;
    (void)rec;
}

void on_ctrl(bool, RTMessage* msg, void* closure) {
    const char* key = nullptr;
    RT_Message_get_key(msg, &key);
    static_cast<Seen*>(closure)->controls.push_back(key ? key : "");
}

// Drives the consumer from the test's own thread until the condition holds. The condition is
// tested before the first dispatch, so one that is already true costs nothing. Each step waits for
// up to 20 ms, and after kBoundMs the result is false, so a missing message fails the caller's
// assertion instead of hanging the run.
bool dispatch_until(const std::function<bool()>& done) {
    const long end = mono_ms() + kBoundMs;
    while (!done()) {
        if (mono_ms() > end) return false;
        JQX_dispatch_with_timeout(20);
    }
    return true;
}

// A request handle and its deletion.
struct Req {
    // Owns the handle and deletes it exactly once, so a Req stays a local variable and is not
    // copied. It may go away while the answer is still outstanding: the snapshot test below
    // destroys it right after each request.
    Req(const char* service, const char* key, bool snapshot = false)
        : h(RT_Request_new_args(service, key, snapshot, SYMBOL_TYPE_UNKNOWN, "", "")) {}
    ~Req() { RT_Request_delete(h); }
    RTRequestHandle* h;
};

// Expects closure to point to an int. The test that installs it compares only the function's
// address and does not read the count.
void note(void* closure) { ++*static_cast<int*>(closure); }

TEST(JqxArguments, NullArgumentsAreRefusedWithoutSideEffects) {
    // Starts capturing ahead of the refused calls, so that the empty text checked at the end
    // covers all of them.
    zelk_test::LogCapture log;
    const size_t before = table_size();
    unsigned srv = 0;
    // The number of subscriptions before the calls, compared again afterwards to show that no
    // refused request left one behind.
    const unsigned subs = JQX_num_tags(&srv);
    Req req("QUV1", "SYM1");
    // A handle that exists but was given no request. It gets past a plain null check, so the
    // function has to look inside it as well.
    RTRequestHandle empty;
    // tag, buf and closure start with recognisable values, so any write through an output pointer
    // during a refusal shows up below.
    int tag = 12345;
    char buf[256] = "untouched";
    void* closure = &tag;
    KeyCounterHandle* kc = KeyCounter_new_from_args("k0", "c0");
    KeyCounterHandle no_pair;
    // The C functions set these identifiers but the test has no C getter for them, so it reads
    // them from the connection behind the default consumer.
    QUV::ConsumerConnection& conn = QUV::RT_Consumer::get_default().impl->connection;
    const std::string app_id = conn.get_otp_app_id();
    const std::string device_id = conn.get_otp_device_id();
    struct Case {
        const char* what;
        int got;
        int expected;
    };
    // The calls run here, in row order, while the array is being initialised; the loop below only
    // compares stored results. Functions that return a count or a length answer 0 to a null
    // argument, the others answer RT_E_INVAL.
    const Case cases[] = {
        {"log_open(NULL)", JQX_log_open(nullptr, false), RT_E_INVAL},
        {"request(NULL req)", JQX_request(nullptr, &on_data, nullptr, &tag), RT_E_INVAL},
        {"request(empty req)", JQX_request(&empty, &on_data, nullptr, &tag), RT_E_INVAL},
        {"request(NULL tag)", JQX_request(req.h, &on_data, nullptr, nullptr), RT_E_INVAL},
        {"get_record(NULL)", JQX_get_record(1, nullptr), RT_E_INVAL},
        {"get_record_and_closure(NULL)", JQX_get_record_and_closure(1, nullptr, &closure), RT_E_INVAL},
        {"load_property(NULL)", JQX_load_property(nullptr, false), RT_E_INVAL},
        {"get_notify_socket(NULL)", JQX_get_notify_socket(nullptr), RT_E_INVAL},
        {"get_services(NULL)", static_cast<int>(JQX_get_services(nullptr)), 0},
        {"num_tags(NULL)", static_cast<int>(JQX_num_tags(nullptr)), 0},
        {"get_property(NULL name)", static_cast<int>(JQX_get_property(nullptr, buf, "d")), 0},
        {"get_property(NULL dest)", static_cast<int>(JQX_get_property("X", nullptr, "d")), 0},
        {"workstation_connect_username(NULL)", JQX_workstation_connect_username(nullptr), RT_E_INVAL},
        {"workstation_connect_with_password(NULL user)", JQX_workstation_connect_with_password(nullptr, "p", false),
         RT_E_INVAL},
        {"workstation_connect_with_password(NULL password)", JQX_workstation_connect_with_password("u", nullptr, true),
         RT_E_INVAL},
        {"set_otp_app_id(NULL)", JQX_set_otp_app_id(nullptr), RT_E_INVAL},
        {"set_otp_device_id(NULL)", JQX_set_otp_device_id(nullptr), RT_E_INVAL},
        {"request_passcode(NULL user)", JQX_request_passcode(nullptr, "s"), RT_E_INVAL},
        {"request_passcode(NULL serial)", JQX_request_passcode("u", nullptr), RT_E_INVAL},
        {"get_key_and_counter(NULL user)", JQX_get_key_and_counter(nullptr, "s", "p", kc), RT_E_INVAL},
        {"get_key_and_counter(NULL serial)", JQX_get_key_and_counter("u", nullptr, "p", kc), RT_E_INVAL},
        {"get_key_and_counter(NULL passcode)", JQX_get_key_and_counter("u", "s", nullptr, kc), RT_E_INVAL},
        {"get_key_and_counter(NULL pair)", JQX_get_key_and_counter("u", "s", "p", nullptr), RT_E_INVAL},
        {"get_key_and_counter(empty pair)", JQX_get_key_and_counter("u", "s", "p", &no_pair), RT_E_INVAL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // These three calls give no result that is checked, so only the side effects tested below can
    // reveal a problem. The length 10 with a null text must not lead to a read.
    JQX_set_property(nullptr, "v");
    JQX_log(RT_LOGLEVEL_ERROR, nullptr, 10);
    rt_log_p_c(RT_LOGLEVEL_ERROR, nullptr, 10, "f.c", 1);
    EXPECT_EQ(tag, 12345) << "nothing written on refusal";
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(closure, &tag);
    EXPECT_EQ(table_size(), before);
    EXPECT_EQ(JQX_num_tags(&srv), subs) << "no subscription made";
    EXPECT_EQ(log.text(), "") << "not even the version line";
    EXPECT_EQ(conn.get_otp_app_id(), app_id);
    EXPECT_EQ(conn.get_otp_device_id(), device_id);
    // kc was handed to several refused calls, so its key must still be the one it was made with.
    const char* key = nullptr;
    ASSERT_TRUE(KeyCounter_get_key(kc, &key));
    EXPECT_STREQ(key, "k0");
    KeyCounter_delete(kc);
}

// The library exports the family, its tables, the default handle and both label symbols.
TEST(JqxArguments, ExportedNames) {
    // Names beginning with _ZN are C++ functions under their mangled names: _ZN3QUV3JQX7connectEb
    // is QUV::JQX::connect(bool). The mangled name contains the parameter types, so changing a
    // signature fails this test even though the source still compiles.
    const char* const names[] = {
        "def", "jqx_wrapped_closures", "jqx_tag_to_map_id", "jqx_next_map_id", "rt_log_p_c", "quvrt_label",
        "JQX_log_open", "JQX_log_close", "JQX_log", "JQX_log_level", "JQX_log_set_max", "JQX_get_property",
        "JQX_set_property", "JQX_load_property", "JQX_set_connection_ctrl_cb", "JQX_get_connection_info",
        "JQX_set_connection_info_str", "JQX_set_connection_info_oauth", "JQX_set_connection_info_password",
        "JQX_set_connection_info_all_args", "JQX_connect", "JQX_connect_async", "JQX_disconnect",
        "JQX_disconnect_keep_registrations", "JQX_is_connected", "JQX_get_connected_host", "JQX_workstation_connect",
        "JQX_workstation_connect_async", "JQX_workstation_connect_username", "JQX_workstation_connect_with_password",
        "JQX_workstation_connect_async_username", "JQX_request", "JQX_cancel", "JQX_cancel_get_closure",
        "JQX_update_cb", "JQX_dispatch", "JQX_dispatch_with_timeout", "JQX_lock", "JQX_unlock", "JQX_get_record",
        "JQX_get_record_and_closure", "JQX_get_services", "JQX_num_tags", "JQX_get_next_tag",
        "JQX_set_notify_function", "JQX_set_notify_functions", "JQX_get_notify_socket",
        "JQX_create_mswin_dispatch_window", "JQX_destroy_mswin_dispatch_window", "JQX_set_send_unchanged_fields",
        "JQX_get_send_unchanged_fields", "JQX_set_http_proxy", "JQX_set_http_proxy_with_password",
        "JQX_set_high_water_mark", "JQX_get_high_water_mark", "JQX_message_queue_size", "JQX_clear_queue",
        "JQX_set_otp_app_id", "JQX_set_otp_device_id", "JQX_request_passcode", "JQX_get_key_and_counter",
        "JQX_enable_Level2Feature", "JQX_disable_Level2Feature", "JQX_is_Level2Feature_active",
        "_ZN3QUV8rt_log_pENS_11RT_LogLevelEPKcmS2_i", "_ZN3QUV3JQX7connectEb", "_ZN3QUV3JQX8log_openEPKcb"};
    for (const char* n : names) EXPECT_NE(dlsym(RTLD_DEFAULT, n), nullptr) << n;
    // The function that builds the tables has to stay out of the dynamic symbol table, so here a
    // null result is the success.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN7quvrt_c14default_tablesEv"), nullptr) << "internal";
}

// The logger is shared by the whole process, so each test closes its log and puts the settings
// back; otherwise a level or size limit would leak into later tests. TearDown runs before dir is
// destroyed, so the file is closed before its directory goes.
class JqxLog : public ::testing::Test {
protected:
    void TearDown() override {
        JQX_log_close();
        zelk_test::reset_logger_settings();
    }
    zelk_test::TempDir dir;
};

TEST_F(JqxLog, OpenLogsTheCLabelOnlyWhenItSucceeds) {
    const std::string path = dir.file("c.log");
    ASSERT_EQ(JQX_log_open(path.c_str(), false), RT_NO_ERROR);
    // Only the first 2 of the 6 characters may be written. The checks below look for " ab"
    // followed by a newline and for the absence of "abc".
    JQX_log(RT_LOGLEVEL_WARN, "abcdef", 2);
    // The text is 7 characters long including its own newline, and the file name and line number
    // given here must appear in the entry.
    rt_log_p_c(RT_LOGLEVEL_ERROR, "from C\n", 7, "app/main.c", 42);
    // Setting a level returns the previous one. The value 9 is out of range: the call reports
    // ERROR, the level in force, and leaves it there, which is why the WARN line that follows
    // stays hidden.
    const RT_LogLevel_C old = JQX_log_level(RT_LOGLEVEL_ERROR);
    EXPECT_EQ(JQX_log_level(static_cast<RT_LogLevel_C>(9)), RT_LOGLEVEL_ERROR);
    JQX_log(RT_LOGLEVEL_WARN, "hidden", 6);
    JQX_log_level(old);
    // The setter returns the old maximum, so putting max back also proves that 123456 had been
    // stored.
    const size_t max = JQX_log_set_max(123456);
    EXPECT_EQ(JQX_log_set_max(max), 123456u);
    JQX_log_close();
    const std::string text = zelk_test::read_file(path);
    // The expected label comes from the library under test, so the check holds for whichever
    // flavour is loaded.
    char label[MAX_LABEL_LEN];
    get_quvrt_label(label);
    EXPECT_NE(text.find("QRN Linux C++ 5.7.1.2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("RT_Consumer_C:53 C version: ") + label), std::string::npos) << text;
    EXPECT_NE(text.find(" ab\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos);
    EXPECT_NE(text.find("main.c:42 t:0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);

    // A failed open writes no version line anywhere.
    const zelk_test::ChildResult r = zelk_test::run_in_child([&] {
        return JQX_log_open(dir.file("no/such/dir/c.log").c_str(), false) == RT_E_ACCESS ? 0 : 1;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    EXPECT_EQ(r.err.find("C version"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unable to open"), std::string::npos) << r.err;
}

TEST(JqxProperties, SetLoadAndGet) {
    zelk_test::TempDir dir;
    char buf[256];
    // The store belongs to the process and these entries are not removed, so the names are chosen
    // not to clash with real properties.
    JQX_set_property("JQX_C_TEST", "one");
    // The result is the length without the terminator: 3 for "one", and 4 for "dflt" when the
    // default is copied because the name is absent.
    EXPECT_EQ(JQX_get_property("JQX_C_TEST", buf, "dflt"), 3u);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(JQX_get_property("JQX_C_ABSENT", buf, "dflt"), 4u);
    EXPECT_STREQ(buf, "dflt");
    zelk_test::write_file(dir.file("p.cfg"), "JQX_C_LOADED = \"two\"\n");
    EXPECT_EQ(JQX_load_property(dir.file("p.cfg").c_str(), true), RT_NO_ERROR);
    // The quotes in the file are not part of the value, so the length is 3. With the property
    // present, a null default is acceptable.
    EXPECT_EQ(JQX_get_property("JQX_C_LOADED", buf, nullptr), 3u);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(JQX_load_property(dir.file("absent.cfg").c_str(), true), RT_E_NOT_FOUND);
    EXPECT_EQ(JQX_get_property("JQX_C_TEST", buf, nullptr), 3u) << "a failed load keeps the store";
}

TEST(JqxOffline, SettingsCountersRefusalsAndHeldRequests) {
    ASSERT_NE(def, nullptr) << "made when the library was loaded";
    // Starts as true, so the false seen below must have been written by the call.
    bool connected = true;
    EXPECT_TRUE(RT_Consumer_is_connected(def, &connected));
    EXPECT_FALSE(connected);
    EXPECT_FALSE(JQX_is_connected());
    EXPECT_EQ(JQX_get_connected_host(), nullptr);

    JQX_set_high_water_mark(42);
    EXPECT_EQ(JQX_get_high_water_mark(), 42u);
    JQX_set_send_unchanged_fields(true);
    EXPECT_TRUE(JQX_get_send_unchanged_fields());
    JQX_set_send_unchanged_fields(false);
    EXPECT_FALSE(JQX_get_send_unchanged_fields());
    QUV::ConsumerConnection& conn = QUV::RT_Consumer::get_default().impl->connection;
    // Emptied first, so the values found afterwards can only come from the calls under test.
    conn.proxy_host.clear();
    conn.proxy_user.clear();
    EXPECT_TRUE(JQX_set_http_proxy("127.0.0.1:3128"));
    EXPECT_EQ(conn.proxy_host, "127.0.0.1:3128");
    EXPECT_TRUE(JQX_set_http_proxy_with_password("127.0.0.1:3128", "u", "p"));
    EXPECT_EQ(conn.proxy_user, "u");
    EXPECT_TRUE(JQX_set_http_proxy(nullptr));
    EXPECT_EQ(conn.proxy_host, "127.0.0.1:3128") << "a null host changes nothing";
    JQX_clear_queue();
    EXPECT_EQ(JQX_message_queue_size(), 0u);
    EXPECT_EQ(JQX_lock(), RT_NO_ERROR);
    EXPECT_EQ(JQX_unlock(), RT_NO_ERROR);
    // A failure here still writes the output: 77 is replaced by -1, so a caller cannot go on with
    // a stale descriptor.
    int fd = 77;
    EXPECT_EQ(JQX_get_notify_socket(&fd), RT_E_NO_CONN);
    EXPECT_EQ(fd, -1);

    // All nine calls are made while the array is initialised. The two plain connects are refused
    // because no server has been set yet, so this block has to stay ahead of the
    // JQX_set_connection_info calls below, and this test ahead of others in the process that set
    // one.
    const rt_errno_c refused[] = {JQX_workstation_connect(),
                                  JQX_workstation_connect_async(),
                                  JQX_workstation_connect_username("u"),
                                  JQX_workstation_connect_with_password("u", "p", false),
                                  JQX_workstation_connect_async_username("u"),
                                  JQX_create_mswin_dispatch_window(),
                                  JQX_destroy_mswin_dispatch_window(),
                                  JQX_connect(),
                                  JQX_connect_async()};
    for (rt_errno_c rc : refused) EXPECT_EQ(rc, RT_E_INVAL) << "no workstation, no window, no server yet";

    int n = 0;
    void* old = &n;
    // Each setter hands back the function it replaces, and the longer form also returns the old
    // closure through its last argument. The final call removes the function.
    EXPECT_EQ(JQX_set_notify_function(&note, &n), nullptr);
    EXPECT_EQ(JQX_set_notify_functions(nullptr, nullptr, &note, &note, &old), &note);
    EXPECT_EQ(old, &n);
    EXPECT_EQ(JQX_set_notify_function(nullptr, nullptr), nullptr);

    Seen ctrl;
    JQX_set_connection_ctrl_cb(&on_ctrl, &ctrl, nullptr);
    old = nullptr;
    // Removing the callback returns its closure. It also has to happen before ctrl goes out of
    // scope, since the consumer outlives this test.
    JQX_set_connection_ctrl_cb(nullptr, nullptr, &old);
    EXPECT_EQ(old, &ctrl);

    EXPECT_EQ(JQX_set_connection_info_str("u:p@127.0.0.1:1"), RT_NO_ERROR);
    // A malformed token is refused at this point, without waiting for a connect.
    EXPECT_EQ(JQX_set_connection_info_oauth("127.0.0.1:1", "a.b.c"), RT_E_INVAL) << "not a token";
    EXPECT_EQ(JQX_set_connection_info_all_args("127.0.0.1:1", "u", "dev", "key", "1", nullptr, false, true),
              RT_NO_ERROR);
    EXPECT_EQ(JQX_set_connection_info_password("127.0.0.1:1", "u", "p"), RT_NO_ERROR);
    size_t size = 0;
    const char* info = JQX_get_connection_info(&size);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(std::string(info).find("127.0.0.1:1"), std::string::npos);

    // A request while not connected: held, with a tag and a pair that a later cancel returns.
    const size_t before = table_size();
    Req req("QUV1", "SYM1");
    Seen seen;
    int tag = -7;
    // RT_E_NO_CONN is not a refusal here: the request is kept for a later connect and receives a
    // real tag, so the caller has to cancel it like any other. It takes one entry in each table,
    // hence before + 2.
    EXPECT_EQ(JQX_request(req.h, &on_data, &seen, &tag), RT_E_NO_CONN);
    EXPECT_GT(tag, 0);
    EXPECT_EQ(table_size(), before + 2);
    void* closure = nullptr;
    // Swaps in a new callback and closure and returns the old closure. The new pair takes the
    // place of the old one, so the table size stays at before + 2.
    EXPECT_EQ(JQX_update_cb(tag, &on_data, &ctrl, &closure), RT_NO_ERROR);
    EXPECT_EQ(closure, &seen);
    EXPECT_EQ(table_size(), before + 2) << "the replaced pair is gone";
    // An unknown tag sets the output closure to null, and whatever was prepared for the new pair
    // must not remain in the tables.
    EXPECT_EQ(JQX_update_cb(999999, &on_data, &ctrl, &closure), RT_E_INVAL);
    EXPECT_EQ(closure, nullptr);
    EXPECT_EQ(table_size(), before + 2);
    // Asking for the tag after 0 finds the first one, which is this request since nothing else is
    // held. The second output may be null.
    EXPECT_EQ(JQX_get_next_tag(0, nullptr), tag);
    // Returns the closure installed by the update, not the one from the original request, and
    // frees both entries. A second cancel finds nothing and sets the closure to null.
    EXPECT_EQ(JQX_cancel_get_closure(tag, &closure), RT_NO_ERROR);
    EXPECT_EQ(closure, &ctrl);
    EXPECT_EQ(table_size(), before);
    EXPECT_EQ(JQX_cancel_get_closure(tag, &closure), RT_E_INVAL);
    EXPECT_EQ(closure, nullptr);
    EXPECT_EQ(JQX_cancel(tag), RT_E_INVAL);
    EXPECT_EQ(table_size(), before);
}

TEST(JqxOffline, PasscodeIdentifiersAndServicesWithoutAServer) {
    // The default consumer outlives the test, so the identifiers it starts with are noted in order
    // to recognise the fallback further down.
    QUV::ConsumerConnection& conn = QUV::RT_Consumer::get_default().impl->connection;
    const std::string app_id = conn.get_otp_app_id();
    const std::string device_id = conn.get_otp_device_id();
    EXPECT_EQ(JQX_set_otp_app_id("APP-JQX"), RT_NO_ERROR);
    EXPECT_EQ(JQX_set_otp_device_id("DEV-JQX"), RT_NO_ERROR);
    EXPECT_EQ(conn.get_otp_app_id(), "APP-JQX");
    EXPECT_EQ(conn.get_otp_device_id(), "DEV-JQX");
    // An empty identifier falls back to the configured default.
    EXPECT_EQ(JQX_set_otp_app_id(""), RT_NO_ERROR);
    EXPECT_EQ(JQX_set_otp_device_id(""), RT_NO_ERROR);
    EXPECT_EQ(conn.get_otp_app_id(), app_id);
    EXPECT_EQ(conn.get_otp_device_id(), device_id);

    // The services on loopback, where nothing listens on port 1: they fail at once.
    const std::shared_ptr<const QUV::ConfigFile> saved = conn.m_config;
    // The configuration is held through a pointer to const, so a copy is changed and swapped in
    // instead of editing the shared object. The saved one is put back at the end, or later tests
    // would use port 1 as well.
    std::shared_ptr<QUV::ConfigFile> cfg = std::make_shared<QUV::ConfigFile>(*saved);
    cfg->set("OTP_INDIV_SERVICE_HOST", std::string("127.0.0.1:1"));
    conn.set_config(cfg);
    EXPECT_EQ(JQX_request_passcode("u", "s"), RT_E_NO_CONN);
    KeyCounterHandle* kc = KeyCounter_new_from_args("k0", "c0");
    EXPECT_EQ(JQX_get_key_and_counter("u", "s", "PC-1", kc), RT_E_NO_CONN);
    // The pair is only to be overwritten by a successful exchange, so the caller keeps its old
    // counter.
    const char* counter = nullptr;
    ASSERT_TRUE(KeyCounter_get_counter(kc, &counter));
    EXPECT_STREQ(counter, "c0") << "a failed exchange leaves the pair";
    KeyCounter_delete(kc);
    conn.set_config(saved);
}

TEST(JqxOffline, DisconnectDropsThePairsOfHeldRequests) {
    // Gives the consumer a server address without connecting, so each request below is held and
    // returns RT_E_NO_CONN.
    JQX_set_connection_info_password("127.0.0.1:1", "u", "p");
    const size_t before = table_size();
    Req req("QUV1", "SYM1");
    Seen seen;
    // Many rounds make even a small leak obvious: one pair left behind per round would end 20000
    // entries above the start. The same request handle is used throughout, and each disconnect has
    // to drop the request held just before it.
    for (int i = 0; i < 10000; ++i) {
        int tag = 0;
        ASSERT_EQ(JQX_request(req.h, &on_data, &seen, &tag), RT_E_NO_CONN);
        ASSERT_EQ(JQX_disconnect(), RT_NO_ERROR);
    }
    EXPECT_EQ(table_size(), before);
    // Requests that are dropped while held must not reach their callback.
    EXPECT_TRUE(seen.tags.empty());
}

// The tables and the default handle outlive the library's static teardown: a thread still using
// them while the process exits must not reach freed memory (a sanitizer build reports it).
TEST(JqxOffline, ExitWhileAnotherThreadUsesTheTables) {
    // The scenario ends its process, so it runs in a child.
    const zelk_test::ChildResult r = zelk_test::run_in_child([] {
        JQX_set_connection_info_password("127.0.0.1:1", "u", "p");
        // Static, because the thread goes on counting while the lambda that started it is being
        // left through exit.
        static std::atomic<int> rounds{0};
        // Detached because the thread is never joined, and destroying a joinable std::thread would
        // terminate the process. Its loop has no end, so req and seen stay alive for as long as
        // the thread runs.
        std::thread([] {
            Req req("QUV1", "SYM1");
            Seen seen;
            for (;;) {
                int tag = 0;
                JQX_request(req.h, &on_data, &seen, &tag);
                JQX_dispatch_with_timeout(0);
                bool connected = false;
                RT_Consumer_is_connected(def, &connected);
                JQX_disconnect();
                ++rounds;
            }
        }).detach();
        while (rounds < 100) usleep(1000);
        // exit runs the static destructors while the thread is still inside the library, which is
        // the overlap being tested. The wait for 100 rounds makes sure that the thread is well
        // under way, and the return after it only satisfies the lambda's result type.
        exit(0);
        return 0;
    });
    // A crash ends the child by a signal, so it is told apart from a wrong exit code.
    EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

// The default consumer logged in to a fresh data server through the C functions.
class JqxServer : public ::testing::Test {
protected:
    // The server member is built before this runs, so its port is known and each test talks to a
    // process of its own. The baseline is taken after the control callback is installed and
    // compared after it is removed, so the match also relies on that callback taking no table
    // entry.
    void SetUp() override {
        host = "127.0.0.1:" + std::to_string(server.port());
        ASSERT_EQ(JQX_set_connection_info_password(host.c_str(), "demo", "demo-pw"), RT_NO_ERROR);
        JQX_set_connection_ctrl_cb(&on_ctrl, &ctrl, nullptr);
        start = table_size();
    }
    // The order matters: disconnecting releases the pairs of streams that a test left open, the
    // control callback goes before ctrl is destroyed, and only then is the table size compared.
    void TearDown() override {
        JQX_disconnect();
        JQX_set_connection_ctrl_cb(nullptr, nullptr, nullptr);
        EXPECT_EQ(table_size(), start) << "every pair released";
    }

    // Rate 0 suits the tests below, which wait for exact callback counts that unasked updates
    // would upset.
    ds_test::ServerProcess server{{"--user", "demo:demo-pw", "--rate", "0"}};
    std::string host;
    Seen ctrl;
    size_t start = 0;
};

TEST_F(JqxServer, ImageRecordAndBothRoadsOfCancel) {
    ASSERT_EQ(JQX_connect(), RT_NO_ERROR);
    EXPECT_TRUE(JQX_is_connected());
    ASSERT_NE(JQX_get_connected_host(), nullptr);
    EXPECT_EQ(std::string(JQX_get_connected_host()), host);
    char label[MAX_LABEL_LEN];
    get_quvrt_label(label);
    std::string sent(label);
    sent.pop_back();  // the newline
    EXPECT_TRUE(server.log_has("logged in as demo (" + sent)) << server.log();

    Seen a, b;
    Req r1("QUV1", "SYM1"), r2("QUV1", "SYM2");
    int tag_a = 0, tag_b = 0;
    ASSERT_EQ(JQX_request(r1.h, &on_data, &a, &tag_a), RT_NO_ERROR);
    ASSERT_EQ(JQX_request(r2.h, &on_data, &b, &tag_b), RT_NO_ERROR);
    // Requests return before their data arrives, so both images are awaited first. A complete
    // count of 1 also guarantees that index 0 exists in the vectors read next.
    ASSERT_TRUE(dispatch_until([&] { return a.complete == 1 && b.complete == 1; }));
    EXPECT_EQ(a.keys[0], "SYM1");
    EXPECT_EQ(a.tags[0], tag_a);

    RTRecordHandle* rec = RT_Record_new();
    void* closure = nullptr;
    // The library registers its own pair as the engine's closure, so this call has to translate it
    // back to the pointer that the caller passed.
    EXPECT_EQ(JQX_get_record_and_closure(tag_a, rec, &closure), RT_NO_ERROR);
    EXPECT_EQ(closure, &a) << "the caller's closure, not the pair";
    EXPECT_EQ(JQX_get_record(tag_b, rec), RT_NO_ERROR);
    int count = 0;
    RT_Record_count(rec, &count);
    EXPECT_GT(count, 0);
    EXPECT_EQ(JQX_get_record(987654, rec), RT_E_INVAL);
    RT_Record_delete(rec);
    unsigned srv = 0;
    EXPECT_EQ(JQX_num_tags(&srv), 2u);
    EXPECT_EQ(srv, 2u);
    unsigned next_srv = 0;
    // Walking on from tag_a leads to tag_b, the next tag in order.
    EXPECT_EQ(JQX_get_next_tag(tag_a, &next_srv), tag_b);
    RTMessageHandle* services = RT_Message_new();
    EXPECT_GE(JQX_get_services(services), 1u);
    RT_Message_delete(services);

    // Requested here, cancelled through a handle over the default consumer, and the reverse.
    RTConsumerHandle* h = RT_Consumer_get_default();
    // Starts as an error, so the RT_NO_ERROR below must have been written by the call.
    rt_errno_c err = RT_E_UNKNOWN;
    closure = nullptr;
    // Both roads share the same tables, so a stream can be opened on one and cancelled on the
    // other and the caller still gets its own closure back.
    EXPECT_TRUE(RT_Consumer_cancel_get_closure(h, tag_a, &closure, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    EXPECT_EQ(closure, &a);
    int tag_c = 0;
    Seen c;
    Req r3("QUV1", "SYM3");
    EXPECT_TRUE(RT_Consumer_request(h, r3.h, &on_data, &c, &tag_c, &err));
    EXPECT_EQ(err, RT_NO_ERROR);
    closure = nullptr;
    EXPECT_EQ(JQX_cancel_get_closure(tag_c, &closure), RT_NO_ERROR);
    EXPECT_EQ(closure, &c);
    RT_Consumer_delete(h);
    EXPECT_TRUE(JQX_is_connected()) << "deleting a default handle leaves the consumer";
    EXPECT_EQ(JQX_cancel(tag_b), RT_NO_ERROR);
}

TEST_F(JqxServer, FinishedSnapshotsAndClosedStreamsKeepTheirPairsUntilCancelled) {
    ASSERT_EQ(JQX_connect(), RT_NO_ERROR);
    Seen seen;
    int done = 0;
    const int total = 10000;
    std::vector<int> round;
    // The inner loop advances sent, so this one has no step of its own: 10000 requests make 20
    // rounds of 500.
    for (int sent = 0; sent < total;) {
        // A few hundred in flight at a time, keys spread over the server's records.
        const int batch = std::min(500, total - sent);
        round.clear();
        for (int i = 0; i < batch; ++i, ++sent) {
            Req r("QUV1", ("SYM" + std::to_string(sent % 100)).c_str(), true);
            int tag = 0;
            ASSERT_EQ(JQX_request(r.h, &on_data, &seen, &tag), RT_NO_ERROR);
            round.push_back(tag);
        }
        // seen collects over all rounds, so its count is compared with the running total: 1500
        // after the third round, for example.
        ASSERT_TRUE(dispatch_until([&] { return seen.complete == sent; })) << seen.complete << " of " << sent;
        // The engine keeps a finished snapshot until it is cancelled, and its pair with it.
        ASSERT_EQ(table_size(), start + 2 * static_cast<size_t>(batch));
        for (int tag : round) {
            void* closure = nullptr;
            // Cancelling each tag brings the tables back to start before the next round, which is
            // why the size check above expects only the current batch: 2 * 500 entries.
            ASSERT_EQ(JQX_cancel_get_closure(tag, &closure), RT_NO_ERROR);
            ASSERT_EQ(closure, &seen);
        }
        done = seen.complete;
    }
    EXPECT_EQ(done, total);
    EXPECT_EQ(table_size(), start);

    // So does a stream the server closes.
    Req r("QUV1", "SYM5");
    int tag = 0;
    ASSERT_EQ(JQX_request(r.h, &on_data, &seen, &tag), RT_NO_ERROR);
    // The same Seen is used again, so the new image brings the count to 10001.
    ASSERT_TRUE(dispatch_until([&] { return seen.complete == total + 1; }));
    EXPECT_EQ(table_size(), start + 2);
    unsigned srv_tag = 0;
    // The tag after tag - 1 is tag itself, so this call serves to fetch the second output, the
    // number the server knows the stream by. The close command needs that number.
    ASSERT_EQ(JQX_get_next_tag(tag - 1, &srv_tag), tag);
    const size_t calls = seen.tags.size();
    EXPECT_EQ(server.command("close last " + std::to_string(srv_tag) + " -53 gone"), "OK");
    // The close reaches the data callback as exactly one more call, which needs the pair to be
    // still there.
    ASSERT_TRUE(dispatch_until([&] { return seen.tags.size() == calls + 1; }));
    EXPECT_EQ(table_size(), start + 2);
    void* closure = nullptr;
    // The stream is over but the tag still belongs to the caller: the closure comes back and the
    // two entries go only at this cancel.
    EXPECT_EQ(JQX_cancel_get_closure(tag, &closure), RT_NO_ERROR);
    EXPECT_EQ(closure, &seen);
    EXPECT_EQ(table_size(), start);
}

TEST_F(JqxServer, Level2SwitchesOfTheDefaultConsumer) {
    EXPECT_FALSE(JQX_is_Level2Feature_active());
    // Switched on before connecting, and back off at the end, because the default consumer is
    // shared with the tests that follow.
    ASSERT_TRUE(JQX_enable_Level2Feature());
    EXPECT_TRUE(JQX_is_Level2Feature_active());
    bool flag = false;
    ASSERT_TRUE(RT_Consumer_is_Level2Feature_enabled(def, &flag));
    EXPECT_TRUE(flag) << "the same consumer through the default handle";

    ASSERT_EQ(JQX_connect(), RT_NO_ERROR);
    Req l2("QUV1", "SYM3-XSYN:L2");
    capi_test::Orders books;
    int tag = 0;
    ASSERT_EQ(JQX_request(l2.h, &capi_test::Orders::cb, &books, &tag), RT_NO_ERROR);
    // The number of orders per message is not fixed, so the test waits for at least 20 and then
    // compares the two counters with each other.
    ASSERT_TRUE(dispatch_until([&] { return books.orders >= 20; }));
    EXPECT_EQ(books.indexed, books.orders) << "every order carries its row";
    EXPECT_EQ(JQX_cancel(tag), RT_NO_ERROR);

    EXPECT_TRUE(JQX_disable_Level2Feature());
    EXPECT_FALSE(JQX_is_Level2Feature_active());
    // flag is still true from the earlier check, so the false must have been written by this call.
    ASSERT_TRUE(Level2Feature_is_active(def, &flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(JQX_disable_Level2Feature()) << "disabling twice is no failure";
}

TEST_F(JqxServer, ConnectOnAnOpenConsumerAndKeptRegistrations) {
    // The call returns before the login is finished, so the state is polled while dispatching.
    ASSERT_EQ(JQX_connect_async(), RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until([&] { return JQX_is_connected(); }));
    // Waited for separately, because the connected state and the delivery of the control message
    // need not coincide.
    ASSERT_TRUE(dispatch_until([&] { return !ctrl.controls.empty(); }));
    EXPECT_EQ(ctrl.controls[0], "CONNECTED") << "the control callback is the C one";
    Seen seen;
    Req r("QUV1", "SYM7");
    int tag = 0;
    ASSERT_EQ(JQX_request(r.h, &on_data, &seen, &tag), RT_NO_ERROR);
    ASSERT_TRUE(dispatch_until([&] { return seen.complete == 1; }));
    EXPECT_EQ(table_size(), start + 2);
    // Keeping registrations keeps the pair: the record is requested again after reconnecting.
    EXPECT_EQ(JQX_disconnect_keep_registrations(), RT_NO_ERROR);
    EXPECT_EQ(table_size(), start + 2);
    ASSERT_EQ(JQX_connect(), RT_NO_ERROR);
    // No new request is made here: the second complete image comes from the kept registration and
    // arrives under the old tag.
    ASSERT_TRUE(dispatch_until([&] { return seen.complete == 2; }));
    EXPECT_EQ(seen.tags.back(), tag);
    // A connect on an open consumer drops its registrations, and with them the pair.
    EXPECT_EQ(JQX_connect(), RT_NO_ERROR);
    // Unlike the connect after the disconnect above, this one found the consumer open, so the pair
    // is released without a cancel.
    EXPECT_EQ(table_size(), start);
    // Dispatching after the registrations are dropped must still succeed.
    EXPECT_EQ(JQX_dispatch(), RT_NO_ERROR);
}

}  // namespace
