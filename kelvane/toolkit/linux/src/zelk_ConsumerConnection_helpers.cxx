// Small helpers that every unit of the connection uses: settings, secrets, the clock, JSON
// bodies and the set-up of an HTTPS request.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "zelk/ConfigFile.h"
#include "zelk/HttpRequest2.h"
#include "zelk/clock.h"
#include "zelk/private/connection_internal.h"

namespace QUV {
namespace detail {

const char* const kSecretMask = "****";

std::string config_value(const std::shared_ptr<const ConfigFile>& config, const char* key) {
    return config ? config->get(key, "") : std::string();
}

void wipe(std::string& s) {
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

long long monotonic_ms() {
    return static_cast<long long>(clock_type::current()) / 1000;
}

std::string json_object(const std::vector<std::pair<std::string, std::string> >& members) {
    boost::property_tree::ptree tree;
    // push_back, not put: put would read a "." in a name as a path.
    for (const auto& m : members) tree.push_back(std::make_pair(m.first, boost::property_tree::ptree(m.second)));
    std::ostringstream os;
    boost::property_tree::write_json(os, tree, false);
    std::string text = os.str();
    while (!text.empty() && (text[text.size() - 1] == '\n' || text[text.size() - 1] == '\r')) text.erase(text.size() - 1);
    return text;
}

void https_request(HttpRequest2& request, HttpMethod method, const std::string& host, const std::string& path) {
    request.method(method).version(HTTPVERSION_11);
    request.url().protocol("https").host(host.c_str()).path(path.c_str());
    if (method == HTTPMETHOD_POST) request.header().set("Content-Type", "application/json");
}

}  // namespace detail
}  // namespace QUV
