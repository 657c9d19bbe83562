// Subscriptions, single and bulk requests, and cancel, logged under "src/zelk_RT_Consumer_request".

#include <algorithm>
#include <vector>

#include "zelk/private/RT_ClientHook.h"
#include "zelk/private/RT_ConsumerImpl.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/request_wire.h"

namespace QUV {

namespace detail {
ClientDoneHook client_done_hook = nullptr;
}

namespace {

// Names no file, yet stays: log lines carry it and operators' filters match it.
const char* const kSrc = "src/zelk_RT_Consumer_request";

// Longest key of one bulk batch, and so the longest symbol that can be requested.
const size_t kBulkKeyLimit = 10000;

// Gives a new client subscription its tag and files it; one that is not local-only gets a
// server subscription of its own.
RT_ConsumerImpl::ClientSubPtr file_client(RT_ConsumerImpl& e, RT_ConsumerImpl::ClientSubPtr clnt,
                                          const RT_Request& req, const std::string& service,
                                          SrvSubscription::State state, RT_Consumer::MesgCB cb, void* closure,
                                          bool local_only) {
    // Tags come from a counter that only goes up, so the tag of a cancelled client is not handed
    // out again. The counter and the map are shared state: the public request methods hold the
    // object's lock around this call.
    const int tag = e.next_client_tag++;
    e.client_subs[tag] = clnt;
    // Filling in unchanged fields needs the cached record.
    if (e.is_send_unchanged_fields) e.enable_caching(true);
    clnt->tag = tag;
    clnt->req = req;
    clnt->cb = cb;
    clnt->closure = closure;
    clnt->local_only = local_only;
    // A local-only client leaves here without a server tag or a tag_pointer. It must therefore
    // never reach leave_server, and cancel_client keeps to this by sending bulk masters to
    // cancel_bulk_client.
    if (local_only) return clnt;
    RT_ConsumerImpl::ServerSubPtr srv = e.new_server_subscription();
    srv->state = state;
    srv->clnt_tags.push_back(tag);
    // Remembers the client's own place in the list, so that leave_server can erase it without a
    // search. Code that moves a client to another server subscription has to renew tag_pointer and
    // srv_tag together, as handle_server_reconnect does.
    clnt->tag_pointer = std::prev(srv->clnt_tags.end());
    clnt->srv_tag = srv->tag;
    // The request body carries the server tag, not the client tag. The two come from separate
    // counters, so equal numbers do not mean the same subscription.
    clnt->req.rep->tag = srv->tag;
    srv->service = service;
    return clnt;
}

// False, with a record, for a request whose texts the wire cannot carry: queued or held, it would
// drop the line, and every other subscription with it, when it came to be encoded.
bool fits_the_wire(const RT_RequestRep& r) {
    size_t size = 0;
    // The result names the text that is too long, and null means that all of them fit. The callers
    // test this before filing anything, so a refused request leaves no subscription behind.
    const char* text = detail::request_text_too_long(r, &size);
    if (!text) return true;
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
               "RT: Request refused: " << text << " of " << size << " bytes, at most " << detail::kMaxRequestText
                                       << " can be sent\n");
    return false;
}

// The children of a bulk master, or null for any other subscription.
BulkSubInfo::TagsType* children_of(const RT_ConsumerImpl::ClientSubPtr& clnt) {
    // The cast below rests on this test: is_master may be set only on an object created as a
    // BulkMasterSubscription, as the bulk request_internal does. Setting it on a plain
    // ClntSubscription would make the cast undefined behaviour.
    if (!clnt->is_bulk || !clnt->bulk_info.is_master) return nullptr;
    return &static_cast<BulkMasterSubscription&>(*clnt).children;
}

}  // namespace

// Files an entry that has a tag but no service and no clients yet. The caller must fill in state,
// service and clnt_tags, because loss and recovery select entries by state and service.
RT_ConsumerImpl::ServerSubPtr RT_ConsumerImpl::new_server_subscription() {
    const int tag = next_server_tag++;
    ServerSubPtr srv = std::make_shared<SrvSubscription>();
    server_subs[tag] = srv;
    srv->tag = tag;
    return srv;
}

// Serves single requests and bulk children. A bulk master goes to file_client directly, since it
// has to be created as the derived type that holds the children.
RT_ConsumerImpl::ClientSubPtr RT_ConsumerImpl::new_clnt_subscription(const RT_Request& req, const std::string& service,
                                                                     SrvSubscription::State state,
                                                                     RT_Consumer::MesgCB cb, void* closure,
                                                                     bool local_only) {
    return file_client(*this, std::make_shared<ClntSubscription>(), req, service, state, cb, closure, local_only);
}

// Filters know a subscription by its server tag, so that is the number to pass. Null entries and
// filters that are switched off are passed over.
void RT_ConsumerImpl::tell_filters_of_request(int srv_tag, const RT_RequestRep& body) {
    for (RT_FilterBase* f : m_filters)
        if (f && f->m_on_off) f->on_request(srv_tag, body);
}

// Files the subscription, then hands its body to the connection and tells the filters. They hear
// nothing of a request that is held back for want of a service: handle_server_reconnect tells them
// when it sends it.
rt_errno RT_ConsumerImpl::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    int local_tag = 0;
    // Lets request_internal write the tag without testing for null when the caller does not want
    // it.
    if (!tag) tag = &local_tag;
    RT_RequestRep* body = nullptr;
    const rt_errno rc = request_internal(req, cb, closure, tag, body);
    if (rc == RT_NO_ERROR) {
        connection.add_request(body);
        if (!req.rep->m_bypass_filters) {
            ClientSubPtr clnt = find_client(*tag);
            if (clnt) tell_filters_of_request(clnt->srv_tag, *clnt->req.rep);
        }
    }
    return rc;
}

// Sets body only when it returns RT_NO_ERROR. RT_E_NO_CONN and RT_E_NO_SERV are not refusals: the
// subscription is filed, *tag is valid, and the request waits for its service until it is
// cancelled.
rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag,
                                           RT_RequestRep*& body) {
    RT_Request copy(req);
    const size_t comma = copy.rep->key.find(',');
    if (comma != std::string::npos) {
        // Cuts from the comma to the end, so "AAA,BBB" becomes "AAA" and a key that starts with a
        // comma becomes empty.
        copy.rep->key.erase(comma);
        ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                   "Only the part before first ',' of the key field: "
                       << copy.rep->key.c_str()
                       << " will be processed. If this is a bulk request, please use the other bulk request "
                          "interface.\n");
    }
    // Comes after the cut, so the dropped part of the key does not count towards the limit.
    if (!fits_the_wire(*copy.rep)) return RT_E_INVAL;
    // An empty service means the default as it stands now. The server subscription keeps the
    // resolved name, so a later change of default_service does not move it.
    const std::string service = copy.rep->service.empty() ? default_service : copy.rep->service;
    const bool available = available_services.count(service) != 0;
    ClientSubPtr clnt = new_clnt_subscription(
        copy, service, available ? SrvSubscription::STATE_PENDING_CONNECT : SrvSubscription::STATE_PENDING_SERVICE_ATTACH,
        cb, closure, false);
    *tag = clnt->tag;
    if (available) {
        body = clnt->req.rep;
        return RT_NO_ERROR;
    }
    if (!is_connected) return RT_E_NO_CONN;
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "RT: No service, queuing req:" << clnt->req << "\n");
    return RT_E_NO_SERV;
}

// On return the first entry of tags is the master and the others are its children; cancelling the
// master cancels them all. The batches were already passed to the connection inside
// request_internal, so only the filters are left to tell here.
rt_errno RT_ConsumerImpl::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, std::list<int>& tags) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    std::list<std::shared_ptr<RT_RequestRep> > batches;
    const rt_errno rc = request_internal(req, cb, closure, tags, batches);
    if (rc == RT_NO_ERROR && !req.rep->m_bypass_filters) {
        // Each child is offered with its own single-symbol request, so that a filter keyed by
        // server tag sees the symbol that tag stands for.
        for (int child_tag : tags) {
            ClientSubPtr clnt = find_client(child_tag);
            if (!clnt) break;
            // Passes over the master, which has no server tag to announce.
            if (clnt->local_only) continue;
            tell_filters_of_request(clnt->srv_tag, *clnt->req.rep);
        }
    }
    return rc;
}

// Files one local-only master, then packs the symbols into batches. A batch travels as one request
// body, while each of its symbols gets a child with its own client and server tag. Requests that
// fail the checks at the top return before tags is cleared, so the caller's list is then
// unchanged.
rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                                           std::list<int>& tags,
                                           std::list<std::shared_ptr<RT_RequestRep> >& batches) {
    std::vector<std::string> symbols;
    if (req.rep->decode_key(symbols) != RT_NO_ERROR) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Failed to decode the requested key.\n");
        return RT_E_PROTOCOL;
    }
    const std::string service = req.rep->service.empty() ? default_service : req.rep->service;
    // Every batch and every child carries these texts; the keys are bounded below.
    RT_RequestRep texts;
    texts.service = service;
    texts.options = req.rep->options;
    texts.auth_token = req.rep->auth_token;
    if (!fits_the_wire(texts)) return RT_E_INVAL;
    const bool available = available_services.count(service) != 0;
    const SrvSubscription::State state =
        available ? SrvSubscription::STATE_PENDING_CONNECT : SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
    tags.clear();

    RT_Request master_req(req.rep->type, req.rep->service.c_str(), "", req.rep->options.c_str(), "");
    // The constructor was given c_str() pointers, which end at the first zero byte. Assigning the
    // strings again keeps such texts whole.
    master_req.rep->service = req.rep->service;
    master_req.rep->options = req.rep->options;
    master_req.rep->auth_token = req.rep->auth_token;
    std::shared_ptr<BulkMasterSubscription> master = std::make_shared<BulkMasterSubscription>();
    // The master is filed before any child because the children store its tag. It stays filed even
    // when no symbol yields a child, and tags then holds the master alone.
    file_client(*this, master, master_req, service, state, cb, closure, true);
    master->is_bulk = true;
    master->bulk_info.is_master = true;
    master->children.reserve(symbols.size());
    tags.push_back(master->tag);

    std::vector<std::string> batch;
    size_t batch_len = 0;
    auto send_batch = [&]() {
        // Without this test, a request whose first symbol is too long, or one without symbols,
        // would send a body with no keys.
        if (batch.empty()) return;
        std::shared_ptr<RT_RequestRep> body = std::make_shared<RT_RequestRep>();
        body->type = req.rep->type;
        body->options = req.rep->options;
        body->auth_token = req.rep->auth_token;
        body->encode_key(batch);
        body->service = service;
        body->symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
        std::vector<RT_Request> singles;
        body->split(batch, singles);
        for (const RT_Request& single : singles) {
            ClientSubPtr child = new_clnt_subscription(single, service, state, cb, closure, false);
            child->is_bulk = true;
            child->bulk_info.master_tag = master->tag;
            {
                // Locks the set only for the insertion; the cancel methods take the same lock when
                // they read or change it.
                ScopedLock<BulkSubInfo::TagsType> ml(master->children);
                master->children.insert(child->tag);
            }
            tags.push_back(child->tag);
            // The body lists the server tags in the order of the singles. Its own tag is
            // overwritten on each pass and ends as that of the last child.
            body->tags.push_back(child->srv_tag);
            body->tag = child->srv_tag;
        }
        batches.push_back(body);
        // Without the service the batch is not sent. The children wait instead, and
        // handle_server_reconnect later sends the single request of each one.
        if (available) connection.add_request(body);
        batch.clear();
        batch_len = 0;
    };
    for (const std::string& symbol : symbols) {
        // batch_len counts one extra byte per symbol for a separator. With three symbols of 4000
        // bytes it stands at 8002 after two; 8002 + 4000 exceeds 10000, so the two are sent and
        // the third starts a new batch. A lone symbol of exactly 10000 bytes still passes.
        if (batch_len + symbol.size() > kBulkKeyLimit) send_batch();
        // Such a symbol gets no child and no tag, so positions in tags need not match positions in
        // the requested list. The test above has already sent off whatever was gathered before it.
        if (symbol.size() > kBulkKeyLimit) {
            ZELK_LOG_P(ZELK_LOG_WARN, kSrc,
                       "The size of the symbol '" << symbol << "' exceeds the limit. The limit is" << kBulkKeyLimit
                                                  << " bytes. The symbol will be ignored.\n");
            continue;
        }
        batch.push_back(symbol);
        batch_len += symbol.size() + 1;
    }
    // Sends the last batch, which did not reach the limit.
    send_batch();

    if (available) return RT_NO_ERROR;
    if (!is_connected) return RT_E_NO_CONN;
    ZELK_LOG_P(ZELK_LOG_WARN, kSrc, "RT: No service, queuing req:" << req << "\n");
    return RT_E_NO_SERV;
}

rt_errno RT_ConsumerImpl::cancel(int tag, void** closure) {
    ScopedLock<RT_ConsumerImpl> guard(*this);
    return cancel_internal(tag, closure);
}

rt_errno RT_ConsumerImpl::cancel_internal(int tag, void** closure) {
    ClientSubPtr clnt = find_client(tag);
    if (!clnt) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "Invalid client tag: " << tag << "\n");
        // An unknown tag yields a null closure, so the caller does not read a leftover value.
        if (closure) *closure = nullptr;
        return RT_E_INVAL;
    }
    return cancel_client(clnt, closure);
}

// Takes the pointer by value, so that the subscription outlives the removal of its map entry. A
// master goes to cancel_bulk_client; a child is first taken out of its master's set, and the last
// child to go takes the master with it.
rt_errno RT_ConsumerImpl::cancel_client(ClientSubPtr client, void** closure) {
    if (client->is_bulk && client->bulk_info.is_master) return cancel_bulk_client(client, closure);
    ClientSubPtr master;
    if (client->is_bulk) {
        auto it = client_subs.find(client->bulk_info.master_tag);
        if (it != client_subs.end()) master = it->second;
        BulkSubInfo::TagsType* children = master ? children_of(master) : nullptr;
        if (children) {
            ScopedLock<BulkSubInfo::TagsType> ml(*children);
            children->erase(client->tag);
        } else {
            ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                       "Invalid master bulk subscription or the master bulk subscription has been cancelled while "
                       "cancelling this non-master bulk subscription.\n");
            return RT_E_NOT_FOUND;
        }
    }
    // Drops a callback still due for this tag. The loop in handle_server_disconnect takes tags
    // from cb_tags while callbacks run, and would otherwise come upon a tag with no client.
    cb_tags.forget(client->tag);
    leave_server(*client);
    if (closure) *closure = client->closure;
    rt_errno rc = RT_NO_ERROR;
    if (master) {
        // The inner scope gives up the lock on the set before cancel_bulk_client, which takes it
        // itself.
        bool empty;
        {
            BulkSubInfo::TagsType& children = *children_of(master);
            ScopedLock<BulkSubInfo::TagsType> ml(children);
            empty = children.empty();
        }
        if (empty) {
            ZELK_DEBUG_P(DEB_APP, kSrc, "Cancelling empty master bulk subscription.\n");
            // This overwrites *closure with the master's, which is the same pointer, since
            // request_internal gives one closure to the master and all its children. The child has
            // already left the set, so the master's loop does not handle it a second time.
            rc = cancel_bulk_client(master, closure);
        }
    }
    detail::tell_client_done(this, client->tag, client->cb);
    client_subs.erase(client->tag);
    return rc;
}

// The by-value pointer keeps the master, and with it the locked set, alive until return, although
// client_subs drops its entry near the end.
rt_errno RT_ConsumerImpl::cancel_bulk_client(ClientSubPtr master, void** closure) {
    BulkSubInfo::TagsType* set = children_of(master);
    if (!set || !master->local_only) {
        ZELK_DEBUG_P(DEB_APP, kSrc, "Invalid function call or subscription has already been cancelled.\n");
        return RT_NO_ERROR;
    }
    ScopedLock<BulkSubInfo::TagsType> ml(*set);
    ZELK_DEBUG_P(DEB_APP, kSrc, "Cancelling master bulk subscription.\n");
    const BulkSubInfo::TagsType& children = *set;
    // Pending callbacks of all children are dropped before the first child leaves its server
    // subscription.
    for (int child_tag : children) cb_tags.forget(child_tag);
    ZELK_DEBUG_P(DEB_APP, kSrc, "Cancelling all underlying tags.\n");
    // Erases from client_subs but leaves the set itself alone, as it is being iterated; the set
    // goes away with the master.
    for (int child_tag : children) {
        auto cit = client_subs.find(child_tag);
        if (cit == client_subs.end()) continue;
        ClientSubPtr child = cit->second;
        leave_server(*child);
        detail::tell_client_done(this, child->tag, child->cb);
        client_subs.erase(cit);
    }
    if (closure) *closure = master->closure;
    detail::tell_client_done(this, master->tag, master->cb);
    client_subs.erase(master->tag);
    return RT_NO_ERROR;
}

// Several clients can share one server subscription. With two of them, the first to leave only
// shortens the list, and the second empties it and so triggers cancel_server.
void RT_ConsumerImpl::leave_server(const ClntSubscription& client) {
    auto sit = server_subs.find(client.srv_tag);
    if (sit == server_subs.end()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
                   "Subscription with tag " << client.tag << " has a server tag of " << client.srv_tag
                                            << ", but no server subscription with this tag exists\n");
        return;
    }
    ServerSubPtr srv = sit->second;
    srv->clnt_tags.erase(client.tag_pointer);
    if (srv->clnt_tags.empty()) cancel_server(srv->tag);
}

// What a cancel takes depends on the state: the entry is erased at once, marked for later removal,
// or kept while a cancel goes out to the server. Filters are told first and the lookup follows, so
// no iterator is held while their code runs.
rt_errno RT_ConsumerImpl::cancel_server(int srv_tag) {
    for (RT_FilterBase* f : m_filters)
        if (f && f->m_on_off) f->on_cancel(srv_tag);
    auto it = server_subs.find(srv_tag);
    if (it == server_subs.end()) {
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "cancel_server on tag that does not exist:" << srv_tag << "\n");
        return RT_E_INVAL;
    }
    ServerSubPtr srv = it->second;
    switch (srv->state) {
    case SrvSubscription::STATE_EMPTY:
    case SrvSubscription::STATE_PENDING_DISCONNECT:
        ZELK_LOG_P(ZELK_LOG_ERROR, kSrc, "cancel_server on empty, or cancelled already tag:" << srv_tag << "\n");
        return RT_E_INVAL;
    // Either the request was never sent or its connection is lost, so there is nothing to cancel
    // at the server and the entry can go at once.
    case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
    case SrvSubscription::STATE_STALE_DISCONNECTED:
        server_subs.erase(it);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED: {
        auto mit = srv_sub_map.find(SrvKey(srv->service, srv->key));
        // The map entry goes only if it points to this tag; another subscription filed under the
        // same service and key keeps its own.
        if (mit != srv_sub_map.end() && mit->second == srv_tag) srv_sub_map.erase(mit);
    }
        // fall through
    case SrvSubscription::STATE_PENDING_CONNECT:
        // The entry stays in server_subs while the cancel is under way. If the connection is lost
        // meanwhile, handle_server_disconnect moves it to STATE_DISCONNECTED and calls this method
        // again to remove it.
        srv->state = SrvSubscription::STATE_PENDING_DISCONNECT;
        connection.add_cancel(srv_tag);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_DISCONNECTED:
        // While a callback runs on this subscription the entry is only marked, not erased.
        if (srv->in_cb == SrvSubscription::CB_RUNNING) {
            srv->in_cb = SrvSubscription::CB_REMOVE_ON_RETURN;
        } else {
            srv->in_cb = SrvSubscription::CB_IDLE;
            server_subs.erase(it);
        }
        return RT_NO_ERROR;
    }
    ZELK_LOG_P(ZELK_LOG_ERROR, kSrc,
               "Unknown tag state: " << static_cast<int>(srv->state) << " tag:" << srv_tag << "\n");
    return RT_NO_ERROR;
}

}  // namespace QUV
