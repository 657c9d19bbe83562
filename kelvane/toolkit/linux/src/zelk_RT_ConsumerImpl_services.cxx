// Services, the loss of a service or of the server, and recovery on reconnection, logged under
// "src/zelk_RT_Consumer_services".

#include <vector>

#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/log_macros.h"
#include "zelk/rt_fields.h"

namespace QUV {

namespace {

// Names no file, yet stays: log lines carry it and operators' filters match it.
const char* const kSrc = "src/zelk_RT_Consumer_services";

// Calls fn for each SERVICE_NAME field, as one message can name several services, and stops as
// soon as fn returns false.
template <typename Fn>
void for_each_service(const RT_Message* msg, Fn fn) {
    const int n = msg->count();
    for (int i = 0; i < n; ++i) {
        int fid = 0;
        int len = 0;
        const char* v = msg->get_by_idx(i, &fid, &len);
        if (fid != FIDS::SERVICE_NAME) continue;
        // The explicit length means the value need not end in a zero byte. A missing or empty
        // value becomes an empty name, which handle_server_disconnect takes to mean all services.
        if (!fn(std::string(v ? v : "", static_cast<size_t>(v && len > 0 ? len : 0)))) return;
    }
}

// These must stay arrays, because their lengths are taken as sizeof - 1: "Reconnecting" gives 13 -
// 1 = 12. With a pointer, sizeof would give the size of the pointer instead.
const char kServerClosed[] = "Server Closed Connection";
const char kServiceClosed[] = "Service Closed Connection";
const char kReconnecting[] = "Reconnecting";

}  // namespace

// Only records the names, so that new requests are sent rather than held. Requests already waiting
// go out through reconnect_services.
void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
    for_each_service(msg, [this](const std::string& name) {
        ZELK_LOG_INFO_P(kSrc, "Service: " << name << " connected and ready\n");
        available_services.insert(name);
        return true;
    });
    int len = 0;
    const char* def = msg->get(FIDS::DEFAULT_SERVICE, &len);
    // A message without a default, or with an empty one, leaves the earlier default in force.
    if (def && len > 0) default_service.assign(def, static_cast<size_t>(len));
}

// Affects new requests only, which are held from now on; existing subscriptions are marked stale
// by disconnect_services.
void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
    for_each_service(msg, [this](const std::string& name) {
        available_services.erase(name);
        return true;
    });
}

rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg) {
    rt_errno rc = RT_NO_ERROR;
    // Taken before any callback can run, so that a new connection made inside one shows up as a
    // changed number.
    const uint32_t generation = m_conn_generation;
    for_each_service(msg, [this, &rc, generation](const std::string& name) {
        rc = handle_server_disconnect(name);
        // A stale callback that connected anew has requested the other services' subscriptions
        // on the new connection: the old message no longer speaks for them.
        return rc == RT_NO_ERROR && m_conn_generation == generation;
    });
    return rc;
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg) {
    for_each_service(msg, [this](const std::string& name) {
        handle_server_reconnect(name);
        return true;
    });
}

// Works in stages: sort the server subscriptions by state, finish cancels that were under way,
// tell the filters, then call the clients. The states are therefore all updated before any client
// callback runs. An empty name stands for all services.
rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& service) {
    const bool all = service.empty();
    // Clearing the whole map here spares the loop below from removing entries one by one, which it
    // does only when a single service is lost.
    if (all) srv_sub_map.clear();
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Service: " << (all ? std::string("ALL") : service) << " is disconnected\n");
    std::vector<int> filter_tags;
    std::vector<int> cancel_tags;
    for (auto& entry : server_subs) {
        SrvSubscription& srv = *entry.second;
        if (!all && srv.service != service) continue;
        switch (srv.state) {
        case SrvSubscription::STATE_PENDING_CONNECT:
            // file_client gives a new server subscription exactly one client, so the front tag is
            // the one to notify.
            if (!srv.clnt_tags.empty()) cb_tags.push_back(srv.clnt_tags.front());
            srv.state = SrvSubscription::STATE_STALE_DISCONNECTED;
            break;
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED:
            // Filters get the stale message only for subscriptions that were connected, not for
            // those still waiting for an answer.
            filter_tags.push_back(srv.tag);
            for (int t : srv.clnt_tags) cb_tags.push_back(t);
            if (caching_enabled) srv.rec->set_stale(true, kServerClosed, static_cast<int>(sizeof kServerClosed - 1));
            srv.state = SrvSubscription::STATE_STALE_DISCONNECTED;
            if (!all && !srv.key.empty()) {
                auto mit = srv_sub_map.find(SrvKey(srv.service, srv.key));
                if (mit != srv_sub_map.end() && mit->second == srv.tag) srv_sub_map.erase(mit);
            }
            break;
        case SrvSubscription::STATE_PENDING_DISCONNECT:
            // The connection that carried the cancel is gone. The state has to change before
            // cancel_server is called again, since that method refuses STATE_PENDING_DISCONNECT
            // with an error. The tag is only noted here because cancel_server erases from
            // server_subs, which this loop is iterating.
            srv.state = SrvSubscription::STATE_DISCONNECTED;
            cancel_tags.push_back(srv.tag);
            break;
        default:
            break;
        }
    }
    for (int t : cancel_tags) cancel_server(t);

    // One message serves all filters and callbacks; its tag, and for clients its key, is rewritten
    // before each use.
    RT_Message* stale = new RT_Message();
    if (all)
        stale->set_stale(true, kServerClosed, static_cast<int>(sizeof kServerClosed - 1));
    else
        stale->set_stale(true, kServiceClosed, static_cast<int>(sizeof kServiceClosed - 1));
    // The record owns the message and frees it with itself.
    RT_Record stale_rec;
    stale_rec.msg = stale;

    for (int t : filter_tags) {
        stale->set_tag(t);
        auto it = server_subs.find(t);
        if (it != server_subs.end())
            process_filters(*stale, *it->second->rec);
        else
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "No server subscription with tag " << t << " exists\n");
    }

    int t;
    // The queue is a member, not a local list, so that a callback which cancels other clients can
    // take their tags out of it through cancel_client. Client and server entries are looked up
    // afresh on each pass for the same reason.
    while (cb_tags.take(&t)) {
        stale->set_tag(t);
        ClientSubPtr clnt = find_client(t);
        if (!clnt) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "No subscription for tag " << t << " exists\n");
            continue;
        }
        auto it = server_subs.find(clnt->srv_tag);
        if (it == server_subs.end()) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "No server subscription for tag " << clnt->srv_tag << " exists\n");
            continue;
        }
        // Holds its own reference: if the callback cancels this client, cancel_server erases a
        // STATE_STALE_DISCONNECTED entry at once, and srv and its record are still in use here.
        const ServerSubPtr srv = it->second;
        RT_Record* rec = srv->rec.get();
        // With caching on but nothing cached yet, the client is given a record that holds the
        // stale message instead of an empty one.
        if (caching_enabled && !rec->rec && !rec->msg) rec = &stale_rec;
        // Prefers the key stored on the server subscription and falls back on the one the client
        // asked for while none is stored.
        if (!srv->key.empty())
            stale->set_key(srv->key.data(), static_cast<int>(srv->key.size()));
        else
            stale->set_key(clnt->req.rep->key.data(), static_cast<int>(clnt->req.rep->key.size()));
        const CallbackResult r = invoke_cb(srv.get(), clnt->cb, t, stale, rec, clnt->closure);
        // A result other than CONTINUE ends the delivery, and tags not yet taken stay in cb_tags.
        if (r != CallbackResult::CONTINUE) return code_of(r);
    }
    return RT_NO_ERROR;
}

// Sends what was waiting for this service and requests again what was lost with it. Unlike on
// disconnection, an empty name has no special meaning here: the service must match exactly.
void RT_ConsumerImpl::handle_server_reconnect(const std::string& service) {
    int restored = 0;
    std::vector<ClientSubPtr> clients;
    clients.reserve(client_subs.size());
    // Works on a copy of the pointers, because the filters' code runs inside the loop and
    // client_subs might change under an iterator.
    for (auto& entry : client_subs) clients.push_back(entry.second);
    for (const ClientSubPtr& clnt : clients) {
        // Bulk masters are local-only and have nothing to send; their children are in the same map
        // and are handled on their own.
        if (clnt->tag == -1 || clnt->local_only) continue;
        auto it = server_subs.find(clnt->srv_tag);
        if (it == server_subs.end()) {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Subscription with tag " << clnt->tag << " has a server tag of " << clnt->srv_tag
                                                << ", but no server subscription with this tag exists\n");
            continue;
        }
        const ServerSubPtr srv = it->second;
        if (srv->service != service) continue;
        // The "DEBUG: " texts below are the system's own, not leftovers: operators' filters match them.
        if (srv->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
            srv->state = SrvSubscription::STATE_PENDING_CONNECT;
            ZELK_LOG_INFO_P(kSrc, "DEBUG: send held request S:" << srv->service << " K:" << srv->key
                                                                 << " Req:" << clnt->req << "\n");
            connection.add_request(clnt->req.rep);
            // Filters first hear of a held request here, as request() tells them only of those
            // sent at once. The recovery branch below does not announce again, since the server
            // tag stays the same.
            if (!clnt->req.rep->m_bypass_filters) tell_filters_of_request(clnt->srv_tag, *clnt->req.rep);
        } else if (srv->state == SrvSubscription::STATE_STALE_DISCONNECTED && srv->clnt_tags.size() <= 1) {
            srv->state = SrvSubscription::STATE_PENDING_CONNECT;
            ZELK_DEBUG_P(DEB_APP, kSrc,
                         "DEBUG: recover S:" << srv->service << " K:" << srv->key << " Req:" << clnt->req << "\n");
            if (caching_enabled && srv->rec->rec)
                srv->rec->set_stale(true, kReconnecting, static_cast<int>(sizeof kReconnecting - 1));
            connection.add_request(clnt->req.rep);
            ++restored;
        } else if (srv->state == SrvSubscription::STATE_STALE_DISCONNECTED) {
            // A merged group splits up again: every client gets a server subscription of its own,
            // and the records merge anew at their complete images.
            const std::vector<int> group(srv->clnt_tags.begin(), srv->clnt_tags.end());
            bool first = true;
            for (int t : group) {
                ClientSubPtr member = find_client(t);
                if (!member) continue;
                ServerSubPtr own;
                if (first) {
                    ZELK_DEBUG_P(DEB_APP, kSrc,
                                 "DEBUG: recover S:" << srv->service << " K:" << srv->key << " Req:" << member->req
                                                     << "\n");
                    if (caching_enabled && srv->rec->rec)
                        srv->rec->set_stale(true, kReconnecting, static_cast<int>(sizeof kReconnecting - 1));
                    own = srv;
                } else {
                    own = new_server_subscription();
                    own->key = srv->key;
                    own->service = srv->service;
                    // Copies the cached contents, so that the new subscription starts with the
                    // group's last known, stale data.
                    if (caching_enabled) *own->rec = *srv->rec;
                }
                // The erase must come before tag_pointer is overwritten, as it needs the old place
                // in the list. For the first member own and srv are the same, so its tag simply
                // moves to the end.
                srv->clnt_tags.erase(member->tag_pointer);
                own->clnt_tags.push_back(member->tag);
                member->tag_pointer = std::prev(own->clnt_tags.end());
                member->srv_tag = own->tag;
                member->req.rep->tag = own->tag;
                own->state = SrvSubscription::STATE_PENDING_CONNECT;
                connection.add_request(member->req.rep);
                // The filters know the old tag; a new one must be announced.
                if (!first && !member->req.rep->m_bypass_filters)
                    tell_filters_of_request(own->tag, *member->req.rep);
                first = false;
            }
            // Counts a split group once, however many requests it led to; held requests are not
            // counted at all.
            ++restored;
        }
    }
    // A fixed text of the system, not a leftover: operators' filters match it.
    ZELK_LOG_INFO_P(kSrc, "DEBUG: server reconnect: " << service << ", recovered: " << restored << "\n");
}

}  // namespace QUV
