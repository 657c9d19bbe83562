// The consumer engine's life cycle: configuration, connect and disconnect, destruction, the
// record and tag queries, statistics and the text forms of subscriptions.

#include <string.h>

#include <sstream>

#include "zelk/RT_FieldMap.h"
#include "zelk/private/RT_ClientHook.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"

namespace QUV {

namespace {

const char* const kSrc = "src/zelk_RT_ConsumerImpl";

struct ConfigDefault {
    const char* key;
    const char* value;
};

// Filled in this order when the configuration lacks them.
const ConfigDefault kConfigDefaults[] = {
    {"OTP_INDIV_SERVICE_HOST", "otp.tavrix.net"},
    {"OTP_INDIV_PASSCODE_PATH", "/services/Passcode"},
    {"OTP_INDIV_KEY_PATH", "/services/OtpKey"},
    {"OTP_INDIV_AUTH_HOST", "otpauth.tavrix.net"},
    {"OTP_INDIV_AUTH_PATH", "/otpv1"},
    {"OTP_INDIV_TOKEN_HEADER", "X-Tavrix-Auth-Token"},
    {"OTP_MACHINE_AUTH_HOST", "otpmachine.tavrix.net"},
    {"OTP_MACHINE_AUTH_PATH", "/fetchotpv1"},
    {"OTP_MACHINE_TOKEN_HEADER", "X-Quv-Auth-Token"},
    {"DEFAULT_OTP_APP_ID", "KV_GLIMSTER"},
    {"DEFAULT_OTP_DEVICE_ID", "00000000-0000-0000-0000-000000000000"},
};

// The valid client subscription of `tag`, its closure handed out; or null after an error
// record, the closure then cleared.
RT_ConsumerImpl::ClientSubPtr client_and_closure(const RT_ConsumerImpl& e, int tag, void** closure) {
    RT_ConsumerImpl::ClientSubPtr clnt = e.find_client(tag);
    if (!clnt) ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Invalid client tag: " << tag << "\n");
    if (closure) *closure = clnt ? clnt->closure : nullptr;
    return clnt;
}

}  // namespace

SrvKey::SrvKey(const std::string& service, const std::string& key) {
    // The length in groups of seven bits: one byte for any real service, so that a short
    // service and key still fit in the string's own buffer.
    char len[10];
    size_t n = 0;
    size_t v = service.size();
    do {
        len[n++] = static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v != 0);
    text.reserve(n + service.size() + key.size());
    text.append(len, n).append(service).append(key);
}

size_t SrvKeyHasher::operator()(const SrvKey& k) const {
    uint64_t h = 0;
    for (char c : k.text) h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    return static_cast<size_t>(h);
}

std::ostream& operator<<(std::ostream& os, const SrvSubscription& srv) {
    return os << "Srv subs, tag: " << srv.tag << ", state: " << static_cast<int>(srv.state)
              << ", svc: " << srv.service << ", key: " << srv.key << ", clients #: " << srv.clnt_tags.size()
              << ", rec: " << *srv.rec;
}

std::ostream& operator<<(std::ostream& os, const ClntSubscription& clnt) {
    return os << "Client subs, clnt/svr tags[" << clnt.tag << "/" << clnt.srv_tag << "], req: " << clnt.req;
}

RT_FilterBase* detail::FilterOwnership::adopt(filter_ptr_type filter) {
    m_filters.push_back(filter.get());
    return filter.release();
}

void detail::FilterOwnership::clear() {
    for (RT_FilterBase* f : m_filters) {
        if (!f) continue;
        f->stop();
        delete f;
    }
    m_filters.clear();
}

RT_ConsumerImpl::RT_ConsumerImpl(const char* config_path)
    : Lockable(false, true),
      StatsClient("RT_Consumer", true),
      caching_enabled(true),
      is_connected(false),
      is_opened(false),
      in_dispatch(false),
      is_send_unchanged_fields(false),
      clear_local(false),
      m_clears_running(0),
      num_disconnects(0),
      high_water_mark(0),
      window_id(nullptr),
      connection_ctrl_cb(nullptr),
      conn_ctrl_closure(nullptr),
      m_config(std::make_shared<ConfigFile>()),
      next_server_tag(1),
      next_client_tag(1),
      default_service("QUV1"),
      m_cb_warn_time_threshold_us(0),
      m_avg_cb_time_us(0),
      m_cb_count(0),
      m_cb_warn_limit(CB_WARN_LIMIT_MAX),
      m_dispatch_running(false),
      m_dispatch_thread(),
      m_cb_depth(0),
      m_cb_thread(),
      m_posted_disconnect(false),
      m_handle_destroyed(false),
      m_conn_generation(0) {
    // The registry waited only for the registration: a configuration read can take seconds
    // (an HTTP source), and the bus and the registry share that process-wide lock.
    StatsClientBuildLock::release();
    try {
        load_config(config_path);
    } catch (...) {
        // Out of the registry before the members go, so no pass reaches a dying connection.
        leave_stats();
        throw;
    }
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
    // end() has already left the registry.
    m_produced_messages.clear();
    // The connection, a member, stops its thread and closes its pipe as it goes.
}

void RT_ConsumerImpl::end(ScopedLock<RT_ConsumerImpl>& held) {
    leave_stats();
    window_id = nullptr;
    connection_ctrl_cb = nullptr;
    conn_ctrl_closure = nullptr;
    m_filter_owner.clear();
    cb_tags.clear();
    clear_server_subs();
    clear_clnt_subs();
    is_connected = false;
    is_opened = false;
    num_disconnects = 0;
    held.unlock();
    delete this;
}

void RT_ConsumerImpl::on_handle_destroyed(ScopedLock<RT_ConsumerImpl>& held) {
    if (in_dispatch) {
        m_handle_destroyed = true;
        wake_dispatch();
        return;
    }
    end(held);
}

void RT_ConsumerImpl::load_config(const char* path) {
    const char* p = path ? path : "";
    ZELK_LOG_INFO_P(kSrc, "Loading config from " << p << "\n");
    const int rc = m_config->read(p, false, true);
    if (rc != 0) ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "Unable to read config: error " << rc << "\n");
    set_missing_config_to_defaults();
    connection.set_config(m_config);
}

void RT_ConsumerImpl::set_missing_config_to_defaults() {
    for (const ConfigDefault& d : kConfigDefaults)
        if (!m_config->exists(d.key)) m_config->set(d.key, std::string(d.value));
}

void RT_ConsumerImpl::clear_server_subs() {
    for (auto& entry : server_subs) {
        for (RT_FilterBase* f : m_filters)
            if (f) f->on_cancel(entry.first);
        if (entry.second->in_cb != SrvSubscription::CB_IDLE) entry.second->in_cb = SrvSubscription::CB_CLEARED;
    }
    server_subs.clear();
    srv_sub_map.clear();
}

void RT_ConsumerImpl::clear_clnt_subs() {
    for (const auto& entry : client_subs)
        if (entry.second->tag != -1) detail::tell_client_done(this, entry.first, entry.second->cb);
    client_subs.clear();
}

rt_errno RT_ConsumerImpl::connect(bool async_connect) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    if (is_opened) disconnect(false);
    ++m_conn_generation;
    if (m_posted_disconnect) {
        // A disconnect inside this callback left its DISCONNECTED for dispatch; the new
        // connection must not see it, so its stale pass runs now, around the pass in progress.
        std::vector<int> pending = cb_tags.set_aside();
        rt_errno rc = RT_NO_ERROR;
        if (!run_disconnect_pass(guard, &rc)) return RT_E_SHUTDOWN;
        cb_tags.restore(pending);
        // A callback of the pass connected: its connection stands, with what it has received
        // meanwhile.
        if (is_opened) return RT_NO_ERROR;
    }
    // Whatever the previous connection left in the queue belongs to it.
    connection.clear_queue();
    RT_Message reply;
    const rt_errno rc = connection.open(async_connect, &reply);
    if (rc == RT_NO_ERROR) {
        is_connected = !async_connect;
        is_opened = true;
        m_avg_cb_time_us = 0;
        m_cb_count = 0;
        m_cb_warn_limit = CB_WARN_LIMIT_MAX;
        if (!async_connect) {
            insert_services(&reply);
            reconnect_services(&reply);
        }
    }
    return rc;
}

bool RT_ConsumerImpl::in_dispatch_callback() const {
    return in_dispatch && m_dispatch_running && m_cb_depth > 0 && pthread_equal(m_dispatch_thread, pthread_self()) &&
           pthread_equal(m_cb_thread, pthread_self());
}

bool RT_ConsumerImpl::run_disconnect_pass(ScopedLock<RT_ConsumerImpl>& held, rt_errno* result) {
    m_posted_disconnect = false;
    available_services.clear();
    const bool outer = in_dispatch;
    in_dispatch = true;
    const rt_errno rc = handle_server_disconnect(std::string());
    if (m_handle_destroyed) {
        // A callback destroyed the handle. The pass this one runs inside (a dispatch here or
        // waiting on another thread, or an outer stale pass) ends the engine; else this one does.
        *result = RT_E_SHUTDOWN;
        if (outer)
            held.unlock();
        else
            end(held);
        return false;
    }
    in_dispatch = outer;
    *result = rc;
    return true;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    const bool was_open = is_opened;
    connection.close(in_dispatch);
    // The close drains the pipe after its own wake-up byte, which a dispatch waiting on another
    // thread may not have seen yet: wake it again.
    if (in_dispatch && !m_dispatch_running) wake_dispatch();
    ++num_disconnects;
    ++m_conn_generation;
    is_connected = false;
    is_opened = false;
    if (keep_registrations && was_open) {
        if (in_dispatch_callback()) {
            // Delivered by the running pass once this callback has returned.
            connection.post_control_msg(
                ConsumerConnection::make_control_msg("DISCONNECTED", RT_E_SHUTDOWN, "disconnect() called"));
            m_posted_disconnect = true;
        } else {
            rt_errno rc = RT_NO_ERROR;
            if (!run_disconnect_pass(guard, &rc)) return RT_E_SHUTDOWN;
        }
    } else {
        cb_tags.clear();
        clear_server_subs();
        clear_clnt_subs();
        available_services.clear();
        m_posted_disconnect = false;
    }
    return RT_NO_ERROR;
}

const char* RT_ConsumerImpl::get_connected_host() {
    // The communication thread replaces its server entry when it reconnects: hand out a copy
    // that no later call rewrites.
    std::string host;
    {
        ScopedLock<ConsumerConnection> conn_guard(connection);
        host = connection.current_connection.host;
    }
    if (host.empty()) return nullptr;
    return connected_hosts.insert(host).first->c_str();
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, sys_time_t now, int delta) {
    connection.on_print_stats(os, now, delta);
}

void RT_ConsumerImpl::on_clear_stats(sys_time_t now) { connection.on_clear_stats(now); }

RT_ConsumerImpl::ClientSubPtr RT_ConsumerImpl::find_client(int tag) const {
    auto it = client_subs.find(tag);
    if (it == client_subs.end() || it->second->tag == -1) return ClientSubPtr();
    return it->second;
}

rt_errno RT_ConsumerImpl::get_record(int srv_tag, RT_Record** r) {
    if (caching_enabled) {
        auto it = server_subs.find(srv_tag);
        if (it != server_subs.end()) {
            RT_Record* rec = it->second->rec.get();
            if (rec->rec || rec->msg) {
                *r = rec;
                return RT_NO_ERROR;
            }
        }
    }
    *r = nullptr;
    return RT_E_INVAL;
}

rt_errno RT_ConsumerImpl::get_record(int tag, RT_Record** r, void** closure) {
    const ClientSubPtr clnt = client_and_closure(*this, tag, closure);
    if (!clnt) return RT_E_INVAL;
    if (clnt->local_only) {
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "Record for tag: " << tag
                                      << " does not exist as the clnt sub is local-only subscription, clnt sub: "
                                      << *clnt << "\n");
        *r = nullptr;
        return RT_E_NOT_FOUND;
    }
    if (get_record(clnt->srv_tag, r) == RT_NO_ERROR) return RT_NO_ERROR;
    std::ostringstream srv_text;
    detail::plain_digits(srv_text);
    auto it = server_subs.find(clnt->srv_tag);
    if (it == server_subs.end())
        srv_text << "<none>";
    else
        srv_text << *it->second;
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
               "Record for tag: " << tag << " has not arrived, return NULL, clnt sub: " << *clnt
                                  << ", svr sub: " << srv_text.str() << "\n");
    *r = nullptr;
    return RT_E_NOT_FOUND;
}

rt_errno RT_ConsumerImpl::get_record(int tag, const RT_Record** r, void** closure) {
    RT_Record* rec = nullptr;
    const rt_errno rc = get_record(tag, &rec, closure);
    if (rc != RT_E_INVAL) *r = rec;
    return rc;
}

rt_errno RT_ConsumerImpl::update_cb(int tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure) {
    const ClientSubPtr clnt = client_and_closure(*this, tag, old_closure);
    if (!clnt) return RT_E_INVAL;
    clnt->cb = cb;
    clnt->closure = closure;
    return RT_NO_ERROR;
}

int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned int* srv_tag) {
    auto it = client_subs.upper_bound(tag_after);
    if (it == client_subs.end()) return 0;
    // A cleared or local-only subscription ends the walk, as it always has.
    if (it->second->tag == -1 || it->second->local_only) return 0;
    if (srv_tag) *srv_tag = static_cast<unsigned int>(it->second->srv_tag);
    return it->first;
}

size_t RT_ConsumerImpl::get_services(RT_Message* msg) {
    if (!msg) return 0;
    msg->clear();
    for (const std::string& s : available_services)
        if (msg->append(FIDS::SERVICE_NAME, s.data(), static_cast<int>(s.size())) != RT_NO_ERROR) break;
    return static_cast<size_t>(msg->count());
}

bool RT_ConsumerImpl::enable(RT_Feature& feature) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    for (RT_FilterBase* f : m_filters) {
        if (f && f->feature_type() == feature.feature_type()) return f->m_on_off ? true : f->start();
    }
    filter_ptr_type created = feature.m_feature_impl->create_filter(*this);
    if (!created) return false;
    return m_filter_owner.adopt(std::move(created))->m_on_off;
}

bool RT_ConsumerImpl::disable(RT_Feature& feature) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    for (RT_FilterBase* f : m_filters) {
        if (f && f->feature_type() == feature.feature_type()) return f->m_on_off ? f->stop() : true;
    }
    return true;
}

bool RT_ConsumerImpl::is_active(const RT_Feature& feature) const {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    for (RT_FilterBase* f : m_filters) {
        if (f && f->feature_type() == feature.feature_type()) return f->m_on_off;
    }
    return false;
}

}  // namespace QUV
