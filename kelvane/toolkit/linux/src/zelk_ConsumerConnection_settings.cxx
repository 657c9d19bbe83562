// Connection settings: connection strings and files, properties, access tokens, passcode
// servers, proxy and wrapper label.
#include <string.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "zelk/ConfigFile.h"
#include "zelk/ConsumerConnection.h"
#include "zelk/JQX.h"
#include "zelk/private/connection_internal.h"
#include "zelk/private/log_macros.h"
#include "zelk/private/secret_file.h"
#include "zelk/utils/string.h"
#include "zelk/utils/url_base64.h"

namespace QUV {

using detail::kConnSrc;
using detail::kSecretMask;

// Makes split_url read a server item as an authority and keep "+" as itself.
std::string make_url_from_connection(const std::string& item) {
    std::string url;
    // Eight spare characters cover the leading "//" and three "+" signs, as each "+" grows by two;
    // a longer result only costs a reallocation.
    url.reserve(item.size() + 8);
    // "jdoe:pw@h1:14002" becomes "//jdoe:pw@h1:14002". An item that already starts with "/" gets
    // nothing in front, so "//h1" is not doubled.
    if (item.empty() || item[0] != '/') url = "//";
    for (char c : item) {
        if (c == '+')
            url += "%2B";
        else
            url += c;
    }
    return url;
}

namespace {

// Connection files may name further files; a loop among them ends here.
const int kMaxFileNesting = 16;

// Settings that cannot be used: the error record says why.
int refused(const std::string& why) {
    // The text is logged as it stands, so callers that quote a connection item pass it through
    // mask_connection_item first.
    ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, why << "\n");
    return RT_E_INVAL;
}

// The protocol pointer must not be null, since the answer is read back through it. Just "reg" and
// "file" lead to a configuration file; whatever else comes back is handled as a server item.
bool is_config_item(const std::string& item, std::string* protocol) {
    split_url(item.c_str(), protocol, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return *protocol == "reg" || *protocol == "file";
}

// Cuts a user text at its first "-" into user and serial.
void split_user(const std::string& text, std::string& user, std::string& serial) {
    // Later dashes stay in the serial: "jdoe-12-3" gives user "jdoe" and serial "12-3". The DH
    // login joins the two with "-" again.
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        user = text;
        serial.clear();
    } else {
        user = text.substr(0, dash);
        serial = text.substr(dash + 1);
    }
}

// Returns an empty text for a property with no value, which callers take as not set. The copy goes
// by the returned length, not by a terminator.
std::string property(const char* name) {
    char buff[JQX::MAX_PROPERTY_SIZE];
    size_t n = JQX::get_property(name, buff, nullptr);
    return std::string(buff, n);
}

// Base64 of the URL alphabet already mapped to the standard one, read with the decoder's own
// reader: characters outside the alphabet are skipped, padding may be missing, "=" ends the data.
std::string base64_decode_lenient(const std::string& in) {
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
    std::string out;
    // The accumulator is never masked: old bits shift out at the top, and just the low byte above
    // the unread bits is used. With "TWE" (19, 22, 4), 12 bits give 1238 >> 4 = 77 "M", then 10
    // bits give 79236 >> 2, low byte 97 "a"; the last two bits are dropped.
    unsigned acc = 0;
    int bits = 0;
    // The loop has no step of its own: revchar moves idx forward as it reads.
    for (size_t idx = 0;;) {
        // 64 and above: "=" or the end of the text.
        const unsigned char v = revchar(src, idx, in.size());
        if (v >= 64) break;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Where the password of an item stands: from just after its ":" up to the "@". False when the
// item carries none.
bool find_password(const std::string& item, size_t* begin, size_t* end) {
    size_t start = 0;
    std::string protocol;
    // For "file:" and "reg:" items the search starts behind the protocol, or its ":" would be
    // taken for the one before a password.
    if (is_config_item(item, &protocol)) start = item.find(':') + 1;
    if (item.compare(start, 2, "//") == 0) start += 2;
    const size_t at = item.find('@', start);
    if (at == std::string::npos) return false;
    // Credentials sit right before "@", after any "/" that precedes it.
    const size_t slash = item.rfind('/', at);
    if (slash != std::string::npos && slash >= start) start = slash + 1;
    const size_t colon = item.find(':', start);
    // A ":" beyond the "@" belongs to the port: in "jdoe@h1:14002" it stands at 7 and the "@" at
    // 4, so there is no password. The outputs are then left untouched.
    if (colon == std::string::npos || colon > at) return false;
    *begin = colon + 1;
    *end = at;
    return true;
}

// Appends one entry for each server item and calls itself for a file that names a further list. It
// neither locks nor clears, so the caller does both; on an error the entries added so far stay in
// the list.
int parse_items(ConsumerConnection& conn, const char* uri, int depth) {
    std::vector<std::string> items;
    split(std::back_inserter(items), uri, '|', false, false);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        std::string protocol, host, user_text, passwd;
        if (is_config_item(item, &protocol)) {
            ConfigFile cfg;
            int rc = cfg.read(item, false, true);
            if (rc != 0) {
                ZELK_LOG_P(ZELK_LOG_ERROR, kConnSrc, "Unable to open:" << detail::mask_connection_item(item) << "\n");
                return rc;
            }
            // RT_CONNECTION wins over the single settings: when it is there, RT_HOST, RT_USER and
            // RT_PASSWD of the same file are not looked at.
            const std::string nested = cfg.get("RT_CONNECTION", "");
            if (!nested.empty()) {
                // The first string has depth 0, so a file that names itself is read 17 times, at
                // depths 0 to 16, before it is refused.
                if (depth >= kMaxFileNesting)
                    return refused("RT_CONNECTION nested too deeply in: " + detail::mask_connection_item(item));
                rc = parse_items(conn, nested.c_str(), depth + 1);
                if (rc != 0) return rc;
                continue;
            }
            host = cfg.get("RT_HOST", "");
            user_text = cfg.get("RT_USER", "");
            passwd = cfg.get("RT_PASSWD", "");
        } else {
            split_url(make_url_from_connection(item).c_str(), nullptr, &host, &user_text, &passwd, nullptr, nullptr,
                      nullptr);
        }
        // One item without a host ends the whole parse; the items after it are not read.
        if (host.empty()) return refused("Retrieving RT_CONNECTION from: " + detail::mask_connection_item(item));
        ConnectionInfo entry;
        // A server without a user borrows the login of the first entry in the whole list, not of
        // the one before it: "jdoe:pw@h1|h2" lets h2 use "jdoe" and "pw" too. The very first entry
        // has nobody to borrow from and may stay without a user.
        if (user_text.empty() && !conn.connection_infos.empty()) {
            entry.user = conn.connection_infos[0].user;
            entry.passwd = conn.connection_infos[0].passwd;
        } else {
            split_user(user_text, entry.user, entry.serial);
            entry.passwd = passwd;
        }
        entry.host = host;
        conn.connection_infos.push_back(entry);
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "parse_connection_info {" << entry.user << "}@" << entry.host << "\n");
    }
    return 0;
}

}  // namespace

namespace detail {

// With "jdoe:pw@h1" the bounds are 5 and 7, which gives "jdoe:****@h1". An item in which
// find_password finds nothing comes back unchanged.
std::string mask_connection_item(const std::string& item) {
    size_t begin = 0, end = 0;
    if (!find_password(item, &begin, &end)) return item;
    return item.substr(0, begin) + kSecretMask + item.substr(end);
}

std::string without_passwords(const char* uri) {
    if (!uri) return std::string();
    const std::string text(uri);
    std::string out;
    // Cuts at "|" by hand rather than with split, so that empty items and every separator survive:
    // "a:pw@h1||h2" becomes "a@h1||h2".
    for (size_t pos = 0;;) {
        size_t bar = text.find('|', pos);
        const bool last = bar == std::string::npos;
        if (last) bar = text.size();
        std::string item = text.substr(pos, bar - pos);
        // For "jdoe:pw@h1" the bounds are 5 and 7, so three characters from position 4 go and
        // "jdoe@h1" is left. begin is at least 1 when a password is found, so begin - 1 cannot
        // wrap.
        size_t begin = 0, end = 0;
        // The ":" goes with the password.
        if (find_password(item, &begin, &end)) item.erase(begin - 1, end - begin + 1);
        out += item;
        if (last) break;
        out += '|';
        pos = bar + 1;
    }
    return out;
}

}  // namespace detail

int ConsumerConnection::set_connection_info(const char* uri) {
    // Without a string, everything comes from the properties; the overload called here takes the
    // lock itself.
    if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
    ScopedLock<ConsumerConnection> guard(*this);
    // The old list goes before the new string is parsed, so after an error it holds just the items
    // that came before the bad one.
    connection_infos.clear();
    return parse_connection_info(uri);
}

// Adds to the list without locking or clearing it; set_connection_info does both before calling.
// Null is read as an empty string.
int ConsumerConnection::parse_connection_info(const char* uri) {
    return parse_items(*this, uri ? uri : "", 0);
}

int ConsumerConnection::set_connection_info(const char* host_arg, const char* usr, const char* pass) {
    ScopedLock<ConsumerConnection> guard(*this);
    std::string host, user_text, passwd;
    // Each value is settled on its own: the argument first, then its own property, then its part
    // of RT_CONNECTION. With RT_CONNECTION "a:pw@h1" and RT_HOST "h2", a call that passes just a
    // user "b" ends with b, pw and h2.
    if (!host_arg || !usr || !pass) {
        const std::string conn = property("RT_CONNECTION");
        if (!conn.empty())
            split_url(make_url_from_connection(conn).c_str(), nullptr, &host, &user_text, &passwd, nullptr, nullptr,
                      nullptr);
    }
    // Null means not given, while an empty text counts as given: an empty host hides the
    // properties and is refused below.
    if (host_arg) {
        host = host_arg;
    } else {
        const std::string v = property("RT_HOST");
        if (!v.empty()) host = v;
    }
    if (usr) {
        user_text = usr;
    } else {
        const std::string v = property("RT_USER");
        if (!v.empty()) user_text = v;
    }
    if (pass) {
        passwd = pass;
    } else {
        const std::string v = property("RT_PASSWD");
        if (!v.empty()) passwd = v;
    }
    // Checked before the list is cleared, so a call without a host keeps the earlier servers.
    if (host.empty()) return refused("host name not specified");
    connection_infos.clear();
    ConnectionInfo entry;
    entry.host = host;
    entry.passwd = passwd;
    split_user(user_text, entry.user, entry.serial);
    connection_infos.push_back(entry);
    ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "set_connection {" << entry.user << "}@" << entry.host << "\n");
    return 0;
}

int ConsumerConnection::set_connection_info(const char* host_port, const char* oauth_access_token) {
    if (!host_port) return refused("host name not specified");
    if (!oauth_access_token) return refused("no access token specified");
    std::vector<std::string> hosts;
    split(std::back_inserter(hosts), host_port, '|', false, false);
    ScopedLock<ConsumerConnection> guard(*this);
    connection_infos.clear();
    std::string username;
    // The list is already empty here, so a token that cannot be read leaves the connection with no
    // servers.
    int rc = parse_access_token_username(oauth_access_token, username);
    if (rc != 0) return rc;
    for (size_t i = 0; i < hosts.size(); ++i) {
        ConnectionInfo entry;
        entry.host = hosts[i];
        // Every host gets the same token and the user name read from it, so any of them can be
        // tried with the same login.
        entry.oauth_access_token = oauth_access_token;
        entry.user = username;
        connection_infos.push_back(entry);
    }
    return 0;
}

// Takes the user name from the second of the token's dot-separated parts: the URL alphabet is
// mapped back, the Base64 decoded and the JSON searched for one member. username is written just
// on success, and may be empty then. A null token is refused like an ill-formed one.
int ConsumerConnection::parse_access_token_username(const char* oauth_access_token, std::string& username) {
    std::vector<std::string> parts;
    split(std::back_inserter(parts), oauth_access_token ? oauth_access_token : "", '.', false, false);
    if (parts.size() != static_cast<size_t>(OAUTH_TOKEN_COMPONENTS)) return refused("access token is ill formed");
    std::string payload = parts[1];
    for (char& c : payload) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    boost::property_tree::ptree tree;
    try {
        // read_json throws on text that is not JSON, including whatever a damaged payload decodes
        // to; the handler turns that into an error code, so no exception reaches the application.
        std::istringstream is(base64_decode_lenient(payload));
        boost::property_tree::read_json(is, tree);
    } catch (const std::exception&) {
        return refused("access token json structure is ill formed");
    }
    // With '\0' as the path separator, a key that contains "." is looked up as one member name and
    // not as a path into nested objects.
    boost::optional<boost::property_tree::ptree&> member =
        tree.get_child_optional(boost::property_tree::ptree::path_type(OAUTH_USERNAME_KEY, '\0'));
    if (!member) return refused("access token payload is ill formed");
    // A member that is not a string reads as its text in the tree (empty for an object).
    username = member->data();
    return 0;
}

int ConsumerConnection::set_connection_info(const char* host_port, const char* user, const char* file_name,
                                            const char* key, const char* counter, const char* path, bool force_input,
                                            bool machine_account) {
    if (!host_port) return refused("host name not specified");
    if (!user) return refused("user not specified");
    if (!file_name) return refused("file name not specified");
    std::string name = file_name;
    // "acct" and "acct.data" both end as "acct", so the suffix is not doubled when the file names
    // are built below. The least size of 6 keeps a bare ".data" from becoming an empty name.
    if (name.size() >= 6 && strncasecmp(name.c_str() + name.size() - 5, ".data", 5) == 0) name.resize(name.size() - 5);
    // Forced input skips the counter file, so both values have to come from the caller; checking
    // here keeps the old list intact on refusal.
    if (force_input && (!key || !counter))
        return refused("OTP key and counter must be provided when force_input is set to true");
    std::vector<std::string> hosts;
    split(std::back_inserter(hosts), host_port, '|', false, false);

    ScopedLock<ConsumerConnection> guard(*this);
    connection_infos.clear();
    ConnectionInfo tmpl;
    tmpl.file_name = name;
    tmpl.machine_account = machine_account;
    // With path "/opt/q" and name "acct" the files are "/opt/q/acct.data" and
    // "/opt/q/acct-Session.data"; without a path they are relative to the working directory.
    const std::string prefix = path ? std::string(path) + "/" : std::string();
    tmpl.counter_file = prefix + name + ".data";
    tmpl.session_file = prefix + name + "-Session.data";

    bool from_file = false;
    if (!force_input) {
        int64_t unused = 0;
        // Key and counter go straight into the template, so a file read with success needs no
        // copying later and wins over the arguments.
        const detail::SecretFileStatus status = detail::read_counter_file(tmpl, tmpl.key, tmpl.counter, unused);
        // A file that is there but refused, or held elsewhere past the wait, is left as it is:
        // the application's counter may be one the service has seen.
        if (status == detail::SECRET_FILE_REFUSED || status == detail::SECRET_FILE_BUSY) return RT_E_INVAL;
        from_file = status == detail::SECRET_FILE_OK;
    }
    if (from_file) {
        ZELK_LOG_INFO_P(kConnSrc, "Found an existing counter file, use the values in the file instead. If this is not "
                                  "desired, pls set the flag force_input as true\n");
    } else {
        // The arguments are needed just on this branch: with a usable counter file, the caller may
        // pass null for both.
        if (!counter) return refused("OTP counter not provided");
        if (!key) return refused("OTP key not provided");
        tmpl.key = key;
        tmpl.counter = counter;
        if (force_input)
            ZELK_LOG_INFO_P(kConnSrc, "Flag force_input is set to true, will use the inputted counter value and "
                                      "overwrite the value in current counter file if it exists\n");
        else
            ZELK_LOG_INFO_P(kConnSrc, "No existing counter file found\n");
        // Written before an entry is added, because build_otp_request takes key and counter from
        // this file at each passcode login and gives up when it is missing.
        if (!detail::write_counter_file(tmpl, key, counter, !force_input)) return RT_E_INVAL;
        ZELK_LOG_INFO_P(kConnSrc, "Created a new counter file " << tmpl.counter_file << "\n");
    }
    split_user(user, tmpl.user, tmpl.serial);
    for (size_t i = 0; i < hosts.size(); ++i) {
        // The entries are copies that differ in the host alone. They share one counter file, so
        // moving to another server carries on from the counter the last login left there.
        ConnectionInfo entry = tmpl;
        entry.host = hosts[i];
        connection_infos.push_back(entry);
        ZELK_DEBUG_P(DEB_TRACE, kConnSrc, "set_connection {" << entry.user << "}@" << entry.host << "\n");
    }
    return 0;
}

// Secrets are shown masked: the text goes to logs and to applications that print it.
const char* ConsumerConnection::get_connection_info(size_t* dest_sz) {
    // Builds items such as "jdoe-12:****@h1" joined with "|". One kind of credential is shown for
    // each entry, tested in the order password, token, passcode file, bare key, bare counter. The
    // counter is shown in clear.
    ScopedLock<ConsumerConnection> guard(*this);
    m_connection_string.clear();
    if (dest_sz) *dest_sz = 0;
    for (size_t i = 0; i < connection_infos.size(); ++i) {
        const ConnectionInfo& e = connection_infos[i];
        std::string part = e.user;
        if (!e.serial.empty()) part += "-" + e.serial;
        if (!e.passwd.empty()) {
            part += ":";
            part += kSecretMask;
        } else if (!e.oauth_access_token.empty()) {
            part += ":";
            part += kSecretMask;
        } else if (!e.file_name.empty()) {
            part += ":" + e.file_name;
            if (!e.key.empty()) {
                part += ":";
                part += kSecretMask;
            }
            if (!e.counter.empty()) part += ":" + e.counter;
        } else if (!e.key.empty()) {
            part += ":";
            part += kSecretMask;
            if (!e.counter.empty()) part += ":" + e.counter;
        } else if (!e.counter.empty()) {
            part += ":" + e.counter;
        }
        // An entry with neither user nor credential shows as the host alone, without a leading
        // "@".
        if (!part.empty()) part += "@";
        part += e.host;
        if (i + 1 < connection_infos.size()) part += "|";
        m_connection_string += part;
    }
    if (dest_sz) *dest_sz = m_connection_string.size();
    // The pointer leads into m_connection_string, which the next call rewrites, and the lock is
    // gone on return. The text has to be copied if it is kept longer.
    return m_connection_string.c_str();
}

void ConsumerConnection::set_http_proxy(const char* host) {
    // Null changes nothing. This overload sets the host alone: a proxy user and password given
    // earlier stay as they are.
    if (!host) return;
    ScopedLock<ConsumerConnection> guard(*this);
    ZELK_LOG_INFO_P(kConnSrc, "Setting HTTP proxy to [" << host << "]\n");
    // Taken second, after the connection's own lock. Code that needs both must keep this order, or
    // two threads could each wait for the other.
    ScopedLock<Lock> proxy_guard(m_proxy_lock);
    proxy_host = host;
}

void ConsumerConnection::set_http_proxy(const char* host, const char* user, const char* password) {
    // All three values are required, and a null among them leaves the whole proxy setting
    // unchanged; empty texts are accepted.
    if (!host || !user || !password) return;
    ScopedLock<ConsumerConnection> guard(*this);
    ZELK_LOG_INFO_P(kConnSrc, "Setting HTTP proxy to [" << host << " : " << user << "] (password redacted)\n");
    ScopedLock<Lock> proxy_guard(m_proxy_lock);
    proxy_host = host;
    proxy_user = user;
    proxy_password = password;
}

void ConsumerConnection::set_quvrt_wrapper_label(const char* wrapper_label) {
    ScopedLock<ConsumerConnection> guard(*this);
    // Null clears the label, and build_login_request_dh then sends quvrt_label in its place.
    quvrt_wrapper_label = wrapper_label ? wrapper_label : "";
}

}  // namespace QUV
