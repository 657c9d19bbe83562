#ifndef ZELK_PRIVATE_CONNECTION_INTERNAL_H
#define ZELK_PRIVATE_CONNECTION_INTERNAL_H

// Shared by the source files of the server connection; not part of any interface.

#include <stddef.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelk/HttpRequest2.h"

namespace QUV {

class ConfigFile;
class ConsumerConnection;

// Prefixes "//" unless the item starts with "/" and escapes "+", so that split_url reads a
// server item as an authority and keeps "+" as itself.
std::string make_url_from_connection(const std::string& item);

namespace detail {

// Every file of the connection logs under the one unit name.
extern const char* const kConnSrc;

// Frees the Diffie-Hellman object and the cipher and zeroes the vector.
void free_dh_state(ConsumerConnection& conn);

// The item with the password part of its credentials replaced, for log records.
std::string mask_connection_item(const std::string& item);
// The connection string with the password of every item left out, its ":" too, for log records.
std::string without_passwords(const char* uri);

// The rest is kept in zelk_ConsumerConnection_helpers.cxx.

// One JSON object of text members in the given order, without white space, every value escaped.
std::string json_object(const std::vector<std::pair<std::string, std::string> >& members);

// The setting's text, or empty when it or the file is missing.
std::string config_value(const std::shared_ptr<const ConfigFile>& config, const char* key);

// Overwrites a secret's bytes in a way the compiler keeps, then empties the string.
void wipe(std::string& s);

// Upper bound of one HTTPS exchange of the connection, in seconds.
const int kHttpsExchangeLimitSec = 60;

// Milliseconds on the monotonic clock.
long long monotonic_ms();

// Shown in place of a secret in log records.
extern const char* const kSecretMask;

// Sets `request` up as an HTTP/1.1 request to https://host/path; a POST gets a JSON content type.
void https_request(HttpRequest2& request, HttpMethod method, const std::string& host, const std::string& path);

}  // namespace detail

}  // namespace QUV

#endif
